// Exceptions of the zlib block streams.
#ifndef CODEC_Z_EXCEPT_HPP
#define CODEC_Z_EXCEPT_HPP

#include <codec/except.hpp>

namespace codec {
namespace z {

class ostreambuf;
class istreambuf;

class general_error : public codec::fatal_error {
 public:
  explicit general_error(const std::string& text);
  ~general_error() override;
  std::string module() const override;
};

class compress_error : public general_error {
 public:
  explicit compress_error(ostreambuf* s);  // "generic error in zlib stream"
  compress_error(ostreambuf* s, const std::string& text);
  ~compress_error() override;
  std::string module() const override;

  ostreambuf* stream;  // the buffer that raised the error; not owned
};

class decompress_error : public general_error {
 public:
  explicit decompress_error(istreambuf* s);  // "generic error in zlib stream"
  decompress_error(istreambuf* s, const std::string& text);
  ~decompress_error() override;
  std::string module() const override;

  istreambuf* stream;  // the buffer that raised the error; not owned
};

}  // namespace z
}  // namespace codec

#endif
