// A whole data file, header and items as one input, read to the end: each run matches its own
// header. The reader may refuse the file with an exception, but must not crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  record_fuzz::run_buffer buffer;
  buffer.assign(reinterpret_cast<const char*>(data), size, 0);
  std::istream in(&buffer);
  try {
    vorn_s::istream is(in);
    vorn_s::VORN record;
    while (is >> record) {
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
