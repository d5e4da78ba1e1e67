// Faults on the large blocks the sanitizer builds' test programs keep for reuse
// (large_blocks.cpp), one per run, which AddressSanitizer must still report.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t k_size = 4096000;  // a codec buffer's

// A block that has been kept once and given out again.
char* reused_block() {
  char* first = new char[k_size];
  std::memset(first, 1, k_size);
  delete[] first;
  char* again = new char[k_size];
  if (again != first) std::puts("the block was not reused");
  return again;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = argc > 1 ? argv[1] : "";
  char* volatile block = reused_block();
  if (fault == "use-after-delete") {
    delete[] block;
    return block[10];
  }
  if (fault == "overflow") return block[k_size + 3];
  if (fault == "delete-mismatch") {
    delete block;
    return 0;
  }
  if (fault == "leak") {
    block = nullptr;
    return 0;
  }
  std::fprintf(stderr, "usage: %s use-after-delete|overflow|delete-mismatch|leak\n", argv[0]);
  return 2;
}
