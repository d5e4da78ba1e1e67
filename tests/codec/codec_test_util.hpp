// Helpers for the codec tests: data makers, block parsing and instrumented stream buffers.
#ifndef CODEC_TEST_UTIL_HPP
#define CODEC_TEST_UTIL_HPP

#include <codec/bz.hpp>
#include <codec/z.hpp>

#include <bzlib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace codec_test {

// Stands for the text header that comes before the blocks in a data file, so that no block
// starts at offset 0.
inline const std::string prefix = "HEADER\n";


// Bytes that do not compress.
inline std::string random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Bytes shaped like XDR records: small integers, repeated tags, floats; compress well.
inline std::string record_like(std::size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  static const char* tags[] = {"cdcStrawHit", "vertex", "product", "momentum", "properties", "reaction"};
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) {
    const uint32_t v = g() % 300;
    s.append({0, 0, static_cast<char>(v >> 8), static_cast<char>(v)});
    if (g() % 4 == 0) s += tags[g() % 6];
    const uint32_t f = 0x3f800000u + (g() & 0xFFFF);
    s.append({static_cast<char>(f >> 24), static_cast<char>(f >> 16), static_cast<char>(f >> 8), static_cast<char>(f)});
  }
  s.resize(n);
  return s;
}

inline uint32_t be32(const std::string& s, std::size_t pos) {
  return (uint32_t(uint8_t(s[pos])) << 24) | (uint32_t(uint8_t(s[pos + 1])) << 16) |
         (uint32_t(uint8_t(s[pos + 2])) << 8) | uint32_t(uint8_t(s[pos + 3]));
}

inline std::string be32_bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct block {
  std::size_t pos;  // of the length field
  std::size_t len;
};

// The blocks of a compressed file from start on (stops at an incomplete block).
inline std::vector<block> parse_blocks(const std::string& file, std::size_t start) {
  std::vector<block> out;
  std::size_t p = start;
  while (p + 4 <= file.size()) {
    const std::size_t n = be32(file, p);
    if (p + 4 + n > file.size()) break;
    out.push_back({p, n});
    p += 4 + n;
  }
  return out;
}

// Frames each piece as a block.
inline std::string frame(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += be32_bytes(static_cast<uint32_t>(p.size())) + p;
  return s;
}

// g++ may guess, under the thread sanitizer, that a codec writer's xsputn is this class's (the
// writers' own overrides are defined in the library) and then warns about the guess.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
// A memory stream buffer that records how it is used: seeks, and whether a handed-in mutex was
// held (and taken out of the codec buffer's hands) at every access. It can be limited to a
// number of bytes written, after which it takes no more.
class probe_buf : public std::stringbuf {
 public:
  probe_buf() = default;
  explicit probe_buf(const std::string& s) : std::stringbuf(s) {}

  pthread_mutex_t* mutex = nullptr;
  // Returns the codec buffer's current mutex member (must be null while the mutex is held).
  pthread_mutex_t* (*handed)(void*) = nullptr;
  void* owner = nullptr;

  int seeks = 0;
  int accesses = 0;
  int unlocked_accesses = 0;
  int syncs = 0;
  int unlocked_syncs = 0;
  std::size_t write_limit = std::string::npos;
  std::size_t written = 0;
  bool sync_fails = false;

 protected:
  void check(int& bad) {
    ++accesses;
    if (!mutex) return;
    if (pthread_mutex_trylock(mutex) == 0) {
      pthread_mutex_unlock(mutex);
      ++bad;
    } else if (handed && handed(owner) != nullptr) {
      ++bad;
    }
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    check(unlocked_accesses);
    std::streamsize room = write_limit == std::string::npos ? n : std::streamsize(write_limit - written);
    if (room > n) room = n;
    written += std::size_t(room);
    return std::stringbuf::xsputn(s, room);
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    check(unlocked_accesses);
    return std::stringbuf::xsgetn(s, n);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(off == 0 && dir == std::ios_base::cur)) ++seeks;
    return std::stringbuf::seekoff(off, dir, which);
  }
  int sync() override {
    ++syncs;
    int dummy = 0;
    check(dummy);
    --accesses;
    if (dummy) ++unlocked_syncs;
    if (sync_fails) return -1;
    return std::stringbuf::sync();
  }
};

#pragma GCC diagnostic pop

// A mutex for the hand-over tests.
struct test_mutex {
  pthread_mutex_t m;
  test_mutex() { pthread_mutex_init(&m, nullptr); }
  ~test_mutex() { pthread_mutex_destroy(&m); }
  // True when nobody holds it.
  bool free() {
    if (pthread_mutex_trylock(&m) != 0) return false;
    pthread_mutex_unlock(&m);
    return true;
  }
};

// A reader over a file whose prefix has been consumed.
template <class Reader>
struct file_reader {
  explicit file_reader(const std::string& file) : sb(file) {
    sb.pubseekoff(static_cast<std::streamoff>(prefix.size()), std::ios_base::beg, std::ios_base::in);
    buf = std::make_unique<Reader>(&sb, left, sizeof left);
  }
  probe_buf sb;
  int left[100] = {0};
  std::unique_ptr<Reader> buf;

  // Reads to the end in chunks (1: single-byte takes); a short xsgetn ends the data (its bytes
  // are then lost, so callers that know the size use read_exact).
  std::string read_all(std::size_t chunk) {
    std::string out;
    std::vector<char> tmp(chunk);
    for (;;) {
      if (chunk == 1) {
        const int c = buf->sbumpc();
        if (c == EOF) break;
        out += static_cast<char>(c);
      } else {
        if (buf->sgetn(tmp.data(), static_cast<std::streamsize>(chunk)) != static_cast<std::streamsize>(chunk)) break;
        out.append(tmp.data(), chunk);
      }
    }
    return out;
  }

  // Reads total bytes in chunks and checks that the data ends there.
  std::string read_exact(std::size_t total, std::size_t chunk) {
    std::string out;
    std::vector<char> tmp(chunk);
    while (out.size() < total) {
      const std::size_t n = std::min(chunk, total - out.size());
      if (n == 1) {
        const int c = buf->sbumpc();
        if (c == EOF) break;
        out += static_cast<char>(c);
      } else {
        if (buf->sgetn(tmp.data(), static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) break;
        out.append(tmp.data(), n);
      }
    }
    if (buf->sgetc() != EOF) ADD_FAILURE() << "data goes on after " << total << " bytes";
    return out;
  }
};

// ---- the two codecs, for the tests that run over both

inline std::string zlib_compress(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), level),
            Z_OK);
  out.resize(n);
  return out;
}

// Decodes one whole zlib stream.
inline std::string zlib_inflate(const std::string& z) {
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  std::string out;
  char buf[65536];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  int ret;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    ret = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

inline std::string bz_compress(const std::string& data, int level = 9) {
  unsigned int n = static_cast<unsigned int>(data.size() + data.size() / 50 + 1000);
  std::string out(n, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &n, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), level, 0, 30),
            BZ_OK);
  out.resize(n);
  return out;
}

// Decodes one whole bzip2 stream.
inline std::string bz_inflate(const std::string& z) {
  bz_stream s{};
  EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
  std::string out;
  char buf[65536];
  s.next_in = const_cast<char*>(z.data());
  s.avail_in = static_cast<unsigned int>(z.size());
  int ret;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    ret = BZ2_bzDecompress(&s);
    out.append(buf, sizeof buf - s.avail_out);
  } while (ret == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
  EXPECT_EQ(ret, BZ_STREAM_END);
  BZ2_bzDecompressEnd(&s);
  return out;
}

using cut_list = std::vector<std::vector<std::size_t>>;

struct zlib_codec {
  using writer = codec::z::ostreambuf;
  using reader = codec::z::istreambuf;
  using compress_error = codec::z::compress_error;
  using decompress_error = codec::z::decompress_error;
  // Uncompressed bytes above which a writer at its default level finishes a stream.
  static constexpr int default_level = -1;
  static constexpr std::streamoff threshold = 32000;
  // Records of about 3 KB between syncs, so that a stream holds about ten (0: the threshold does).
  static constexpr std::size_t records_per_stream = 0;
  static inline const std::string module = "codec::zlib";
  static inline const std::string stream_start = "\x78\x9c";
  static inline const std::string short_write_text = "codec::zlib::compress:: stream error";
  static std::string compress(const std::string& data) { return zlib_compress(data); }
  static std::string inflate(const std::string& z) { return zlib_inflate(z); }
  // A block whose decoding fails.
  static std::string bad_stream() { return zlib_compress("abc", 9); }
  // Bytes that end a stream after its data: the Adler-32 check.
  static constexpr std::size_t end_marker = 4;
  // The stream with a check that fails once all its data is out.
  static std::string bad_check(std::string z) {
    z.back() = static_cast<char>(z.back() ^ 1);
    return z;
  }
  // Continuation blocks after a first block of cut[0] bytes; a zlib stream shows its header in 2.
  static cut_list cuts(std::size_t n) {
    return {{2, 0, 1, 2, 3}, {3, 0, 0, 5},     {4, 1, 1, 1, 1, 1, 1}, {5, 4, 3, 2, 1, 0}, {2, 9, 0, 4, 1, 8},
            {7, 3, 3, 3, 3}, {n - 1, 0},       {n - 3, 1, 1, 0},      {n - 4},            {n - 2},
            {n - 5, 0, 1},   {8, 0, 1, 2, 3}, {10, 3, 3, 3},         {n - 1},            {n - 3}};
  }
};

struct bzip2_codec {
  using writer = codec::bz::ostreambuf;
  using reader = codec::bz::istreambuf;
  using compress_error = codec::bz::compress_error;
  using decompress_error = codec::bz::decompress_error;
  static constexpr int default_level = 9;
  static constexpr std::streamoff threshold = 900000;
  static constexpr std::size_t records_per_stream = 10;
  static inline const std::string module = "codec::bzlib";
  static inline const std::string stream_start = "BZh91AY&";
  static inline const std::string short_write_text = "codec::bzlib::compress:: io error";
  static std::string compress(const std::string& data) { return bz_compress(data); }
  static std::string inflate(const std::string& z) { return bz_inflate(z); }
  // A block that starts a stream (after a restart) but holds no block magic in its first bytes.
  static std::string bad_stream() { return std::string(64, 'x'); }
  // Bytes that end a stream after its data, at the least: the end magic and the combined CRC.
  static constexpr std::size_t end_marker = 10;
  // The stream with its first block's stored CRC changed: it fails once that block's data is out.
  static std::string bad_check(std::string z) {
    z[10] = static_cast<char>(z[10] ^ 1);
    return z;
  }
  // A bzip2 stream starts with 8 bytes that a first block must hold.
  static cut_list cuts(std::size_t n) {
    return {{n - 1}, {n - 2}, {n - 3}, {n - 4}, {n}, {8, 0, 1, 2, 3}, {10, 3, 3, 3}, {n - 3, 1, 1, 0},
            {n - 1, 0}, {n - 4, 0}, {n - 5, 0, 1}, {9, 4, 3, 2, 1, 0}, {12, 9, 0, 4, 1, 8}};
  }
};

// Names the typed test suites by codec.
struct codec_names {
  template <class C>
  static std::string GetName(int) {
    return std::is_same<C, zlib_codec>::value ? "Zlib" : "Bzip2";
  }
};

using codecs = testing::Types<zlib_codec, bzip2_codec>;

// The mutex a stream buffer of type W hands to its underlying buffer.
template <class W>
pthread_mutex_t* handed_mutex(void* w) {
  return static_cast<W*>(w)->get_streambuf_mutex();
}

// Writes data in chunks (1: single-byte puts) with a writer of the codec at the given level,
// syncing after every sync_every bytes (0: never), and destroys the writer.
template <class C>
std::string write_file(const std::string& data, std::size_t chunk, std::size_t sync_every = 0,
                       int level = C::default_level) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    typename C::writer w(&sb, level);
    std::size_t since_sync = 0;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      const std::size_t n = std::min(chunk, data.size() - i);
      if (n == 1) w.sputc(data[i]);
      else w.sputn(data.data() + i, static_cast<std::streamsize>(n));
      since_sync += n;
      if (sync_every && since_sync >= sync_every) {
        w.pubsync();
        since_sync = 0;
      }
    }
  }
  return sb.str();
}

// Notes (block start, offset) after each record as the output record stream does.
struct noted_file {
  std::string file;
  std::string data;
  std::vector<std::pair<std::streamoff, std::streamoff>> positions;  // where record i begins
  std::vector<std::size_t> starts;                                   // its offset in data
};

// Records of about size bytes, about ten to a stream.
template <class C>
noted_file write_records(std::size_t count, std::size_t size, uint32_t seed) {
  noted_file nf;
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    typename C::writer w(&sb);
    for (std::size_t i = 0; i < count; ++i) {
      if (C::records_per_stream && i > 0 && i % C::records_per_stream == 0) w.pubsync();
      nf.positions.emplace_back(std::streamoff(w.get_block_start()), w.get_block_offset());
      nf.starts.push_back(nf.data.size());
      const std::string rec = record_like(size + (i * 37) % 500, seed + static_cast<uint32_t>(i));
      w.sputn(rec.data(), static_cast<std::streamsize>(rec.size()));
      nf.data += rec;
    }
  }
  nf.file = sb.str();
  return nf;
}

// Cuts a stream into a first block and continuation blocks of the given lengths and the rest.
inline std::vector<std::string> cut_stream(const std::string& z, const std::vector<std::size_t>& cut) {
  std::vector<std::string> pieces;
  std::size_t p = 0;
  for (std::size_t n : cut) {
    pieces.push_back(z.substr(p, n));
    p += n;
  }
  pieces.push_back(z.substr(p));
  return pieces;
}

}  // namespace codec_test

#endif
