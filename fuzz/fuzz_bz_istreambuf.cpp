// codec::bz::istreambuf over arbitrary bytes.
#include <codec/bz.hpp>

#include <bzlib.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "reader_fuzz.hpp"

namespace {

// libbzip2 takes a table of 100,000 ints per level (400 KB to 3.6 MB) from its allocator each
// time a stream starts, several times a run, and under the address sanitizer each block above
// 128 KB costs a mapping and the poisoning of its shadow. Such blocks are kept for the process
// instead, one or two of each size; they are touched only by libbzip2, which is not instrumented.
struct kept_block {
  void* p;
  std::size_t n;
  bool out;
};
kept_block kept[24];
constexpr std::size_t kept_from = std::size_t(128) << 10;

void* keeping_alloc(void*, int items, int size) {
  const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
  if (n > kept_from) {
    for (kept_block& b : kept) {
      if (b.p != nullptr && !b.out && b.n == n) {
        b.out = true;
        return b.p;
      }
    }
    for (kept_block& b : kept) {
      if (b.p == nullptr) {
        b = {std::malloc(n), n, true};
        return b.p;
      }
    }
  }
  return std::malloc(n);
}

void keeping_free(void*, void* p) {
  for (kept_block& b : kept) {
    if (b.p == p && p != nullptr) {
      b.out = false;
      return;
    }
  }
  std::free(p);
}

}  // namespace

// The reader starts its streams with the default allocator; here they get the one above.
extern "C" int BZ2_bzDecompressInit(bz_stream* strm, int verbosity, int small) {
  using init_fn = int (*)(bz_stream*, int, int);
  static const init_fn real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "BZ2_bzDecompressInit"));
  if (strm->bzalloc == nullptr) {
    strm->bzalloc = keeping_alloc;
    strm->bzfree = keeping_free;
  }
  return real(strm, verbosity, small);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader prints a line before each decompression error.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return fuzz_reader<codec::bz::istreambuf>(data, size);
}
