// Arbitrary bytes after a valid header, read to the end of input: the reader may refuse them
// with an exception, but must not crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vorn_s.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string header = vorn_s::VORN::DocumentString();
  std::istringstream in(header + std::string(reinterpret_cast<const char*>(data), size));
  try {
    vorn_s::istream is(in);
    vorn_s::VORN record;
    while (is >> record) {
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
