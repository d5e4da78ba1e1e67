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
  record_fuzz::read_file(reinterpret_cast<const char*>(data), size);
  return 0;
}
