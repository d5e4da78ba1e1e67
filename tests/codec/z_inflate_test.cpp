// The zlib reader's own wrapping of the raw decoder: every call against what zlib's inflate does
// on the same stream in the same pieces.
#include "z_inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;

// Input and output offered in pieces of up to these sizes, 0 included, with the flush kinds the
// reader uses and zlib's plain one.
struct feeding {
  std::size_t in, out;
};
const feeding feedings[] = {{1, 1}, {3, 7}, {9, 300}, {70, 5000}, {5000, 70}, {1 << 17, 1 << 17}};

// Runs zlib's inflate and the wrapping side by side over z and compares every call's code, the
// bytes taken and given, the counts and the check; a few calls go on after the stream's end or
// failure, then both are reset and read it once more whole.
void same_as_zlib(const std::string& z, uint32_t seed) {
  z_stream a{}, b{};
  ASSERT_EQ(inflateInit(&a), Z_OK);
  codec::detail::z_inflater w;
  ASSERT_EQ(w.init(&b), Z_OK);
  std::mt19937 g(seed);
  const int flushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH};
  for (int round = 0; round < 2; ++round) {
    const feeding fd = feedings[round == 0 ? seed % std::size(feedings) : std::size(feedings) - 1];
    std::vector<char> out_a(fd.out + 1), out_b(fd.out + 1);
    std::size_t pos = 0;
    int after = 0, idle = 0;
    for (int call = 0; call < 2000000 && after < 3 && idle < 3; ++call) {
      const std::size_t offer = std::min<std::size_t>(g() % (fd.in + 1), z.size() - pos);
      const std::size_t room = g() % (fd.out + 1);
      const int flush = round == 0 ? flushes[g() % 3] : Z_FINISH;
      a.next_in = b.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + pos));
      a.avail_in = b.avail_in = uInt(offer);
      a.next_out = reinterpret_cast<Bytef*>(out_a.data());
      b.next_out = reinterpret_cast<Bytef*>(out_b.data());
      a.avail_out = b.avail_out = uInt(room);
      const int ra = inflate(&a, flush);
      const int rb = w.inflate(&b, flush);
      ASSERT_EQ(ra, rb) << "call " << call << " at " << pos;
      ASSERT_EQ(a.avail_in, b.avail_in) << "call " << call;
      ASSERT_EQ(a.avail_out, b.avail_out) << "call " << call;
      ASSERT_EQ(std::memcmp(out_a.data(), out_b.data(), room - a.avail_out), 0) << "call " << call;
      ASSERT_EQ(a.total_in, b.total_in) << "call " << call;
      ASSERT_EQ(a.total_out, b.total_out) << "call " << call;
      ASSERT_EQ(a.adler, b.adler) << "call " << call;
      pos += offer - a.avail_in;
      if (ra != Z_OK && ra != Z_BUF_ERROR) ++after;
      idle = pos == z.size() && a.avail_out > 0 && ra == Z_BUF_ERROR ? idle + 1 : 0;
    }
    ASSERT_EQ(inflateReset(&a), Z_OK);
    ASSERT_EQ(w.reset(&b), Z_OK);
    EXPECT_EQ(a.adler, b.adler);
  }
  inflateEnd(&a);
  inflateEnd(&b);
}

// A header whose check bits fit the first byte.
std::string header(unsigned char cmf, unsigned char flags) {
  const unsigned char flg = static_cast<unsigned char>(flags + (31 - (cmf * 256u + flags) % 31) % 31);
  return {static_cast<char>(cmf), static_cast<char>(flg)};
}

TEST(ZInflater, EveryCallIsZlibsOnWholeCutAndDamagedStreams) {
  const std::string data = record_like(30000, 32);
  const std::vector<std::string> streams = {
      zlib_compress(data), zlib_compress(data, 1), zlib_compress(data, 9), zlib_compress(data, 0),
      zlib_compress(random_bytes(40000, 33)), zlib_compress(""), zlib_compress("abc")};
  int seed = 0;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    const std::string& z = streams[k];
    const std::size_t n = z.size();
    std::vector<std::string> variants = {z, z + "after", z.substr(2), header(0x78, 0x20) + "\1\2\3\4" + z.substr(2),
                                         header(0x77, 0) + z.substr(2), header(0x88, 0) + z.substr(2),
                                         header(0x48, 0) + z.substr(2)};
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), n / 2, n - 5, n - 4,
                            n - 3, n - 1})
      if (cut < n) variants.push_back(z.substr(0, cut));
    for (std::size_t at : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), n / 3, n - 5, n - 4, n - 3,
                           n - 1}) {
      for (const char bit : {'\x01', '\x80'}) {
        std::string bad = z;
        if (at >= n) continue;
        bad[at] = static_cast<char>(bad[at] ^ bit);
        variants.push_back(bad);
      }
    }
    for (std::size_t v = 0; v < variants.size(); ++v) {
      for (int repeat = 0; repeat < 4; ++repeat, ++seed) {
        SCOPED_TRACE("stream " + std::to_string(k) + ", variant " + std::to_string(v) + ", seed " +
                     std::to_string(seed));
        same_as_zlib(variants[v], uint32_t(seed));
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
