// XDR (RFC 4506) encoder and decoder over a stream buffer that they do not own.
#ifndef CODEC_XDR_HPP
#define CODEC_XDR_HPP

#include <cstdint>
#include <streambuf>
#include <string>

namespace codec {
namespace xdr {

// Writes values most significant byte first; strings as their length, their bytes and zero
// padding to a multiple of four. Nothing is reported: a buffer that refuses bytes loses them.
class ostream {
 public:
  explicit ostream(std::streambuf* sb) : _sb(sb) {}

  ostream& operator<<(uint32_t v);
  ostream& operator<<(int32_t v);
  ostream& operator<<(uint64_t v);
  ostream& operator<<(int64_t v);
  ostream& operator<<(float v);
  ostream& operator<<(double v);
  // A string longer than 4,294,967,295 bytes cannot be coded: std::length_error is thrown and
  // nothing is written.
  ostream& operator<<(const std::string& s);

 private:
  std::streambuf* _sb;
};

// Reads what ostream writes. Nothing is reported: a fixed-size value that runs into the end of
// the data has every bit set (each missing byte arrives as EOF, which is or-ed in).
class istream {
 public:
  explicit istream(std::streambuf* sb) : _sb(sb) {}

  istream& operator>>(uint32_t& v);
  istream& operator>>(int32_t& v);
  istream& operator>>(uint64_t& v);
  istream& operator>>(int64_t& v);
  istream& operator>>(float& v);
  istream& operator>>(double& v);
  // The decoded bytes replace the target's contents. The length comes from the data, so the
  // bytes are read in bounded chunks of what the buffer delivers; when the buffer ends before
  // the declared bytes and padding, everything that was left is consumed and the target is left
  // empty (never a partial value).
  istream& operator>>(std::string& s);

 private:
  std::streambuf* _sb;
};

}  // namespace xdr
}  // namespace codec

#endif
