// Base of the codec exceptions.
#ifndef CODEC_EXCEPT_HPP
#define CODEC_EXCEPT_HPP

#include <ios>
#include <string>

namespace codec {

// what() is module() + ":: " + the failure text. module() is virtual, so the text is composed on
// the first call to what() and kept for the life of the object; if composing fails, what() gives
// the bare failure text.
class fatal_error : public std::ios_base::failure {
 public:
  explicit fatal_error(const std::string& text);
  ~fatal_error() override;
  const char* what() const noexcept override;
  virtual std::string module() const;

  // The failure text as given to the constructor.
  const std::string& text() const noexcept { return _text; }

 private:
  std::string _text;
  mutable std::string _what;
  mutable bool _composed = false;
};

}  // namespace codec

#endif
