// Pieces shared by the codec stream buffers: owned byte buffers, the underlying stream buffer
// with its input and output buffers, and an output stream buffer base with put-area queries.
#ifndef CODEC_COMMON_HPP
#define CODEC_COMMON_HPP

#include <cstddef>
#include <streambuf>

namespace codec {

// Input buffer size of every codec buffer.
constexpr std::size_t buffer_size = 4096000;
// Output buffer size of every codec buffer when it is made (buffer_size * 1.02 + 12).
constexpr std::size_t out_buffer_size = 4177932;

// An owned block of bytes.
class buffer {
 public:
  explicit buffer(std::size_t s);
  ~buffer();
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;

  // Replaces the storage by s new bytes; the old contents are dropped.
  void resize(std::size_t s);
  // Multiplies the size by f, keeping the old bytes at the start; f == 0 changes nothing.
  void grow(unsigned int f);

  char* buf;
  std::size_t size;
};

// Underlying stream buffer (not owned) plus the input and output buffers of a codec buffer.
class common_buffer {
 public:
  explicit common_buffer(std::streambuf* sb);
  ~common_buffer();
  common_buffer(const common_buffer&) = delete;
  common_buffer& operator=(const common_buffer&) = delete;

 protected:
  std::streambuf* _sb;
  buffer in;
  buffer out;
};

// Base of the compressing stream buffers and the digest streams.
class ostreambuf : public std::streambuf {
 public:
  ~ostreambuf() override;
  // Room left in the put area.
  std::streamsize available() const { return epptr() - pptr(); }
  // Bytes waiting in the put area.
  std::streamsize taken() const { return pptr() - pbase(); }
};

}  // namespace codec

#endif
