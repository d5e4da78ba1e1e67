// codec::bz::istreambuf over arbitrary bytes.
#include <codec/bz.hpp>

#include <cstdio>

#include "reader_fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader prints a line before each decompression error.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return fuzz_reader<codec::bz::istreambuf>(data, size);
}
