// The large buffers a reader keeps (see allocate_buffer in vorn_s_base.hpp): whole large pages of
// a few regions of address space that the process reserves once, kept by size when given back.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "vorn_s_base.hpp"

namespace vorn_s {
namespace detail {

namespace {

constexpr std::size_t k_large_page = std::size_t(2) << 20;

#ifdef VORN_S_ASAN
constexpr bool k_map_buffers = false;  // the heap's red zones watch the buffers
#else
constexpr bool k_map_buffers = true;
#endif

bool mapped(std::size_t bytes) { return k_map_buffers && bytes >= k_paged_buffer && bytes <= SIZE_MAX - 2 * k_large_page; }
std::size_t mapped_size(std::size_t bytes) { return (bytes + k_large_page - 1) & ~(k_large_page - 1); }

// `size` bytes mapped on a large page's boundary, with the advice to back them by huge pages
// (without them the kernel faults them in by small pages); null when the kernel refuses.
char* map_aligned(std::size_t size, int flags) {
  void* got = mmap(nullptr, size + k_large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(got);
  char* const aligned =
      reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + k_large_page - 1) & ~(k_large_page - 1));
  if (aligned > start) munmap(start, std::size_t(aligned - start));
  char* const end = start + size + k_large_page;
  if (aligned + size < end) munmap(aligned + size, std::size_t(end - (aligned + size)));
  madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

// Every call to the kernel that maps or unmaps memory takes the process's address-space lock,
// which the page faults of all its threads wait for; a thread starting to read, or a new
// stream, would take it for every buffer. The pool reserves address space a region at a time and
// carves it in whole large pages, and keeps the blocks given back, faulted in, for the next of
// their size, up to k_kept bytes; beyond that, and for blocks larger than any it keeps, the
// memory goes back to the kernel. It lives as long as the process: buffers may be given back
// from the destructors of static objects.
class page_pool {
 public:
  char* take(std::size_t size) {
    const std::size_t pages = size / k_large_page;
    if (pages > k_kept_pages) return map_aligned(size, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (char* block = m_free[pages]) {
      m_free[pages] = *reinterpret_cast<char**>(block);
      m_kept -= size;
      return block;
    }
    if (std::size_t(m_end - m_next) < size) {
      // What is left of the region is never touched: it costs address space only.
      char* region = map_aligned(k_region, MAP_NORESERVE);
      if (region == nullptr) return map_aligned(size, 0);
      m_next = region;
      m_end = region + k_region;
    }
    char* block = m_next;
    m_next += size;
    return block;
  }

  void give(char* block, std::size_t size) noexcept {
    const std::size_t pages = size / k_large_page;
    if (pages <= k_kept_pages) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_kept + size <= k_kept) {
        *reinterpret_cast<char**>(block) = m_free[pages];
        m_free[pages] = block;
        m_kept += size;
        return;
      }
    }
    munmap(block, size);
  }

 private:
  static constexpr std::size_t k_region = std::size_t(256) << 20;
  static constexpr std::size_t k_kept_pages = 8;
  static constexpr std::size_t k_kept = std::size_t(64) << 20;

  std::mutex m_mutex;
  char* m_next = nullptr;  // the current region's uncarved rest
  char* m_end = nullptr;
  char* m_free[k_kept_pages + 1] = {};  // by size in pages; each block holds the next one's address
  std::size_t m_kept = 0;
};

std::atomic<std::size_t> g_in_use{0};

page_pool& pool() {
  static page_pool* const the_pool = new page_pool();
  return *the_pool;
}

}  // namespace

void* allocate_buffer(std::size_t bytes) {
  void* block = mapped(bytes) ? pool().take(mapped_size(bytes)) : ::operator new(bytes);
  if (block == nullptr) throw std::bad_alloc();
  g_in_use.fetch_add(bytes, std::memory_order_relaxed);
  return block;
}

std::size_t buffers_in_use() noexcept { return g_in_use.load(std::memory_order_relaxed); }

std::size_t buffer_room(std::size_t bytes) noexcept { return mapped(bytes) ? mapped_size(bytes) : bytes; }

void release_buffer(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
  if (!mapped(bytes))
    ::operator delete(block);
  else
    pool().give(static_cast<char*>(block), mapped_size(bytes));
}

}  // namespace detail
}  // namespace vorn_s
