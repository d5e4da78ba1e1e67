// Exceptions of the bzip2 block streams.
#ifndef CODEC_BZ_EXCEPT_HPP
#define CODEC_BZ_EXCEPT_HPP

#include <codec/except.hpp>

namespace codec {
namespace bz {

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
  explicit compress_error(ostreambuf* s);  // "generic error in bzlib stream"
  compress_error(ostreambuf* s, const std::string& text);
  ~compress_error() override;
  std::string module() const override;

  ostreambuf* stream;  // the buffer that raised the error; not owned
};

class decompress_error : public general_error {
 public:
  explicit decompress_error(istreambuf* s);  // "generic error in bzlib stream"
  decompress_error(istreambuf* s, const std::string& text);
  ~decompress_error() override;
  std::string module() const override;

  istreambuf* stream;  // the buffer that raised the error; not owned
};

}  // namespace bz
}  // namespace codec

#endif
