// Linked into the test programs of the sanitizer builds. Every codec stream buffer owns two blocks
// of about 4 MB (a bzip2 one also libbzip2's work areas, taken through new), and the cases make
// thousands of them, besides the data files held in strings; under AddressSanitizer each new large
// block is fresh pages and shadow and each freed one poisoned into quarantine, and under
// ThreadSanitizer each free walks the whole block's metadata. Those dominated the runs. So new and
// new[] keep the blocks of 1 MB or more once they are deleted and give them out again for the same
// size and the same kind of new; everything else, and every block they get anew, comes from the
// sanitizer's own allocator as before.
// - A kept block stays poisoned under AddressSanitizer: a use after its delete is still reported.
// - Only blocks this file gave out are kept: a delete that does not match its new, or of anything
//   else, still reaches the runtime, which reports it.
// - The pool's lock orders a block's last user before its next one for ThreadSanitizer, which
//   keeps every block it is given back: a stream frees the buffers of all the threads that ever
//   read it at once, hundreds of them where threads come and go.
// The fuzz targets link it too (fuzz/CMakeLists.txt), with a smaller least size (LARGE_BLOCKS_FROM)
// and the sanitizer runtime as a shared library: the runtime's own new and delete are found as the
// next definitions after the program's, which they are not in a runtime linked into the program.

// GCC tells the sanitizer by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define LARGE_BLOCKS_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define LARGE_BLOCKS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LARGE_BLOCKS_ASAN 1
#elif __has_feature(thread_sanitizer)
#define LARGE_BLOCKS_TSAN 1
#endif
#endif

#if defined(LARGE_BLOCKS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

// Both runtimes answer it (GCC ships no header for it): the size a block was asked with.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

#if defined(LARGE_BLOCKS_FROM)
constexpr std::size_t k_large = LARGE_BLOCKS_FROM;
#else
constexpr std::size_t k_large = std::size_t(1) << 20;
#endif
#if defined(LARGE_BLOCKS_TSAN)
// ThreadSanitizer checks no leaks, and a kept block costs it address space and the pages the
// block's users touched: all are kept, to the end.
constexpr std::size_t k_kept_bytes = std::size_t(64) << 30;
constexpr int k_slots = 4096;
constexpr bool k_drain_at_exit = false;
#else
constexpr std::size_t k_kept_bytes = std::size_t(256) << 20;  // the size of AddressSanitizer's quarantine
constexpr int k_slots = 128;
constexpr bool k_drain_at_exit = true;
#endif
constexpr std::size_t k_live_slots = 16384;

enum kind : std::uintptr_t { scalar = 0, array = 1 };

// A kept block is poisoned under AddressSanitizer, and unpoisoned when it is given out again.
void set_poisoned(void* p, std::size_t n, bool poisoned) {
#if defined(LARGE_BLOCKS_ASAN)
  if (poisoned)
    __asan_poison_memory_region(p, n);
  else
    __asan_unpoison_memory_region(p, n);
#else
  (void)p, (void)n, (void)poisoned;
#endif
}

// The runtime's own new, new[], delete and delete[], which this file's replace in the program.
struct runtime {
  void* (*alloc[2])(std::size_t);
  void (*release[2])(void*);
  void (*release_sized[2])(void*, std::size_t);  // which checks the size against the block's
};

const runtime& next() {
  static const runtime r = [] {
    runtime found{{reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_NEXT, "_Znwm")),
                   reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_NEXT, "_Znam"))},
                  {reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "_ZdlPv")),
                   reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "_ZdaPv"))},
                  {reinterpret_cast<void (*)(void*, std::size_t)>(dlsym(RTLD_NEXT, "_ZdlPvm")),
                   reinterpret_cast<void (*)(void*, std::size_t)>(dlsym(RTLD_NEXT, "_ZdaPvm"))}};
    if (!found.alloc[0] || !found.alloc[1] || !found.release[0] || !found.release[1] || !found.release_sized[0] ||
        !found.release_sized[1]) {
      std::fputs("large_blocks: the runtime's operator new or delete was not found\n", stderr);
      std::abort();
    }
    return found;
  }();
  return r;
}

// The blocks kept, and the large blocks given out and not yet deleted, each tagged with its
// kind of new in its lowest bit (an open-addressed set). Fixed tables: keeping a block
// allocates nothing.
struct kept {
  std::mutex lock;
  std::uintptr_t block[k_slots];
  std::size_t size[k_slots];
  int count = 0;
  std::size_t bytes = 0;
  std::uintptr_t live[k_live_slots] = {};
  std::size_t live_count = 0;
  bool drained = false;
};

void drain();

kept& pool() {
  // Never destroyed: deletes can come after static destruction. Made by the runtime's new: it is
  // larger than the smallest block kept can be.
  static kept* k = [] {
    kept* made = new (next().alloc[scalar](sizeof(kept))) kept;
    if (k_drain_at_exit) std::atexit(drain);
    return made;
  }();
  return *k;
}

std::uintptr_t tagged(void* b, kind of) { return reinterpret_cast<std::uintptr_t>(b) | of; }
void* untagged(std::uintptr_t t) { return reinterpret_cast<void*>(t & ~std::uintptr_t(1)); }
kind kind_of(std::uintptr_t t) { return kind(t & 1); }
std::size_t slot_of(std::uintptr_t t) { return (t >> 12) % k_live_slots; }
// The set holds its entries disguised, so that the leak check does not take them for pointers:
// a block given out and never deleted is still a leak. Never 0, the empty slot.
std::uintptr_t hidden(std::uintptr_t t) { return t ^ ~std::uintptr_t(0) << 48; }

// Under the lock. A block that finds the set half full is not counted: its delete goes to the
// runtime.
void add_live(kept& k, std::uintptr_t t) {
  if (k.live_count * 2 >= k_live_slots) return;
  std::size_t i = slot_of(t);
  while (k.live[i]) i = (i + 1) % k_live_slots;
  k.live[i] = hidden(t);
  ++k.live_count;
}

bool remove_live(kept& k, std::uintptr_t t) {
  std::size_t i = slot_of(t);
  while (k.live[i] && k.live[i] != hidden(t)) i = (i + 1) % k_live_slots;
  if (!k.live[i]) return false;
  k.live[i] = 0;
  --k.live_count;
  // The entries after the hole that probed past it are placed again.
  for (std::size_t j = (i + 1) % k_live_slots; k.live[j]; j = (j + 1) % k_live_slots) {
    const std::uintptr_t moved = k.live[j];
    k.live[j] = 0;
    std::size_t at = slot_of(hidden(moved));
    while (k.live[at]) at = (at + 1) % k_live_slots;
    k.live[at] = moved;
  }
  return true;
}

void* give(std::size_t n, kind of) {
  kept& k = pool();
  {
    std::lock_guard<std::mutex> hold(k.lock);
    for (int i = k.count - 1; i >= 0; --i) {
      if (k.size[i] != n || kind_of(k.block[i]) != of) continue;
      const std::uintptr_t t = k.block[i];
      --k.count;
      k.block[i] = k.block[k.count];
      k.size[i] = k.size[k.count];
      k.block[k.count] = 0;  // no copy left for the leak check to find
      k.bytes -= n;
      set_poisoned(untagged(t), n, false);
      add_live(k, t);
      return untagged(t);
    }
  }
  void* b = next().alloc[of](n);
  std::lock_guard<std::mutex> hold(k.lock);
  add_live(k, tagged(b, of));
  return b;
}

// Keeps block `b` of `n` bytes, given out by new of kind `of`; false if it is not kept.
bool keep(void* b, std::size_t n, kind of) {
  kept& k = pool();
  std::lock_guard<std::mutex> hold(k.lock);
  if (!remove_live(k, tagged(b, of)) || k.drained || k.count == k_slots || k.bytes + n > k_kept_bytes) return false;
  set_poisoned(b, n, true);
  k.block[k.count] = tagged(b, of);
  k.size[k.count] = n;
  ++k.count;
  k.bytes += n;
  return true;
}

void take_back(void* b, kind of) {
  if (!b) return;
  const std::size_t n = __sanitizer_get_allocated_size(b);
  if (n >= k_large && keep(b, n, of)) return;
  next().release[of](b);
}

// A sized delete: a size that is not the block's goes to the runtime, which reports it.
void take_back(void* b, kind of, std::size_t n) {
  if (!b) return;
  if (n >= k_large && __sanitizer_get_allocated_size(b) == n && keep(b, n, of)) return;
  next().release_sized[of](b, n);
}

// At exit, before the leak check (registered before this), the kept blocks go back to the
// runtime, so that the check does not scan them, and later deletes go straight to it.
void drain() {
  kept& k = pool();
  std::lock_guard<std::mutex> hold(k.lock);
  k.drained = true;
  for (int i = 0; i < k.count; ++i) {
    set_poisoned(untagged(k.block[i]), k.size[i], false);
    next().release[kind_of(k.block[i])](untagged(k.block[i]));
  }
  k.count = 0;
  k.bytes = 0;
}

void* allocate(std::size_t n, kind of) { return n >= k_large ? give(n, of) : next().alloc[of](n); }

void* allocate(std::size_t n, kind of, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, of);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, scalar); }
void* operator new[](std::size_t n) { return allocate(n, array); }
void* operator new(std::size_t n, const std::nothrow_t& t) noexcept { return allocate(n, scalar, t); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return allocate(n, array, t); }
void operator delete(void* b) noexcept { take_back(b, scalar); }
void operator delete[](void* b) noexcept { take_back(b, array); }
void operator delete(void* b, std::size_t n) noexcept { take_back(b, scalar, n); }
void operator delete[](void* b, std::size_t n) noexcept { take_back(b, array, n); }
void operator delete(void* b, const std::nothrow_t&) noexcept { take_back(b, scalar); }
void operator delete[](void* b, const std::nothrow_t&) noexcept { take_back(b, array); }
