// Digest streams: output stream buffers that compute a checksum of what is written to them.
#ifndef CODEC_DIGEST_HPP
#define CODEC_DIGEST_HPP

#include <codec/common.hpp>

#include <cstdint>

namespace codec {
namespace digest {

// Size of the single-byte buffer of every z_common.
constexpr std::size_t buffer_size = 4096000;

class stream : public codec::ostreambuf {
 public:
  explicit stream(std::size_t size);
  ~stream() override;

  // Folds the waiting bytes (put area start to put pointer) into the digest.
  virtual void calculate_digest() = 0;
  virtual void reset_digest() = 0;

  uint64_t get_length() const { return length; }

 protected:
  // Digests the waiting bytes; runs are digested where they lie, without a copy.
  int sync() override;
  std::streamsize xsputn(const char* b, std::streamsize n) override;
  int_type overflow(int_type c) override;

  buffer buf;
  uint64_t length;  // bytes digested so far
};

template <typename T>
class common : public stream {
 public:
  explicit common(std::size_t size) : stream(size) {}
  // Does not include bytes still waiting in the put area: sync first.
  virtual T digest() = 0;
};

class z_common : public common<unsigned long> {
 public:
  z_common();
  void reset_digest() override { _digest = 0; }
  unsigned long digest() override { return _digest; }

 protected:
  unsigned long _digest;
};

// The standard CRC-32 (as zlib's crc32 computes it, starting from 0).
class crc32 : public z_common {
 public:
  void calculate_digest() override;
};

}  // namespace digest
}  // namespace codec

#endif
