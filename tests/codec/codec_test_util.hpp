// Helpers for the codec tests: data makers, block parsing and instrumented stream buffers.
#ifndef CODEC_TEST_UTIL_HPP
#define CODEC_TEST_UTIL_HPP

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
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
    return std::stringbuf::sync();
  }
};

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

}  // namespace codec_test

#endif
