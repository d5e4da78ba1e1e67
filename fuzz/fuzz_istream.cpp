// Arbitrary items after the compiled header, read to the end of input: the reader may refuse them
// with an exception, but must not crash, hang or leak. The header is matched once per process.
#include <cstddef>
#include <cstdint>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static record_fuzz::matched_reader reader;
  reader.read(data, size, [](vorn_s::istream& is) {
    vorn_s::VORN record;
    while (is >> record) {
    }
  });
  return 0;
}
