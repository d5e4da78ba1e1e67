// Preloaded into a command, counts every heap allocation the process makes: the malloc family
// and every form of the global operator new. At exit the count is written to the file named by
// TRELKIN_ALLOC_COUNT (nothing is written without it), then on a second line those of the plain
// operator new called from inside the C++ library, which are the standard strings' (their members
// are compiled there), then the counts of the requests of up to 4 KB by size, one "size count" a
// line, for the sizes that occur.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<unsigned long> g_allocations{0};
std::atomic<unsigned long> g_from_library{0};
constexpr std::size_t k_sizes = 4097;
std::atomic<unsigned long> g_by_size[k_sizes];

inline void counted() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
inline void sized(std::size_t size) {
  if (size < k_sizes) g_by_size[size].fetch_add(1, std::memory_order_relaxed);
}

// Whether `caller` lies in the C++ library's code.
bool in_cxx_library(void* caller) {
  Dl_info info;
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  for (const char* p = info.dli_fname; *p != '\0'; ++p)
    if (p[0] == 's' && p[1] == 't' && p[2] == 'd' && p[3] == 'c' && p[4] == '+' && p[5] == '+') return true;
  return false;
}

void* aligned(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* new_block(std::size_t size) {
  counted();
  void* block = __libc_malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* new_aligned(std::size_t size, std::align_val_t alignment) {
  void* block = aligned(static_cast<std::size_t>(alignment), size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

__attribute__((destructor)) void report() {
  const char* path = std::getenv("TRELKIN_ALLOC_COUNT");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[64];
  int length = std::snprintf(text, sizeof text, "%lu\n%lu\n", g_allocations.load(), g_from_library.load());
  bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
  for (std::size_t size = 0; size < k_sizes && written; ++size) {
    if (g_by_size[size].load() == 0) continue;
    length = std::snprintf(text, sizeof text, "%zu %lu\n", size, g_by_size[size].load());
    written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  counted();
  sized(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  counted();
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  counted();
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
void* memalign(std::size_t alignment, std::size_t size) { return aligned(alignment, size); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return aligned(alignment, size); }
void* valloc(std::size_t size) { return aligned(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* block = aligned(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}

}  // extern "C"

void* operator new(std::size_t size) {
  sized(size);
  if (in_cxx_library(__builtin_return_address(0))) g_from_library.fetch_add(1, std::memory_order_relaxed);
  return new_block(size);
}
void* operator new[](std::size_t size) { return new_block(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  counted();
  return __libc_malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  counted();
  return __libc_malloc(size != 0 ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return new_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return new_aligned(size, alignment); }
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t) noexcept { __libc_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { __libc_free(block); }
