// Foundations of the vorn_s data model: the streamable and element bases, attribute type codes,
// stream status bits, thread IDs, memory stream buffers and record positions.
#ifndef VORN_S_BASE_HPP
#define VORN_S_BASE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <new>
#include <streambuf>
#include <string>

// Defined when AddressSanitizer watches the build (under GCC and Clang alike).
#if defined(__SANITIZE_ADDRESS__)
#define VORN_S_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_S_ASAN 1
#endif
#endif

namespace vorn_s {

// The generated element classes check that they were made for this runtime.
constexpr int k_runtime_version = 1;

class istream;
class ostream;
class VORN;

// Type codes that getAttribute reports for the value it points to.
enum vorn_type : int {
  k_vorn_unknown = 0,  // text fixed values (std::string)
  k_vorn_int = 1,      // int
  k_vorn_long = 2,     // int64_t
  k_vorn_float = 3,    // float
  k_vorn_double = 4,   // double (unused by this schema)
  k_vorn_boolean = 5,  // int
  k_vorn_string = 6,   // std::string
  k_vorn_anyURI = 7,   // std::string (unused by this schema)
  k_vorn_Particle_t = 8  // int holding a Particle_t code
};

// Status bits of a record stream: integrity, compression and random-access fields.
constexpr int k_default_status = 0;
constexpr int k_bits_integrity = 0x0F;
constexpr int k_no_integrity = 0;
constexpr int k_crc32_integrity = 1;
constexpr int k_bits_compression = 0xF0;
constexpr int k_no_compression = 0;
constexpr int k_z_compression = 0x10;
constexpr int k_bz2_compression = 0x20;
constexpr int k_bits_randomaccess = 0xF00;
constexpr int k_can_reposition = 0x100;

// Anything a record stream moves: the root record, every element, every list and link.
// The plain base reads and writes nothing, which makes it the reader's skip target.
class streamable {
 public:
  virtual ~streamable() = default;
  virtual void streamer(istream&) {}
  virtual void streamer(ostream&) {}
};

// Base of the root record and of every element class: where the element hangs in its record.
class VORN_Element : public streamable {
 public:
  ~VORN_Element() override = default;
  VORN_Element(const VORN_Element&) = delete;
  VORN_Element& operator=(const VORN_Element&) = delete;

  // Address of the named attribute's value as seen from this element, its type code stored
  // through atype (when not null); null when nothing on the chain up to the root has it.
  virtual const void* getAttribute(const std::string& name, vorn_type* atype = nullptr) const;
  virtual std::string toString(int indent = 0);
  virtual std::string toXML(int indent = 0);

  // Element storage comes from a small reserve of blocks that the calling thread freed before,
  // so that refilling a record does not go to the heap for every element. Any thread may delete.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* block, std::size_t size) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;
  static void operator delete(void*, void*) noexcept {}

 protected:
  VORN_Element() : m_parent(nullptr), m_host(nullptr) {}
  explicit VORN_Element(VORN_Element* parent) : m_parent(parent), m_host(parent->m_host) {}

  VORN_Element* m_parent;
  VORN* m_host;
};

namespace detail {

// Size of the block that element storage takes for an object of `size` bytes (the reserve's
// blocks come in 16-byte steps).
constexpr std::size_t element_block(std::size_t size) { return (size + 15) & ~std::size_t(15); }

// Tells the calling thread's element reserve how many bytes of elements a whole record being
// cleared held at most; the reserve keeps about as much as the last few records needed.
void note_record_storage(std::size_t bytes) noexcept;

// The few large buffers a reader keeps while it reads (its event buffer, its records' storage
// pieces, the read-ahead's chunks) are whole 2 MiB pages, which the kernel may back with huge
// pages, from a pool of the process (vorn_s_buffers.cpp): a new thread then fills them with a
// fault per 2 MiB instead of one per 4 KiB, or with none when it reuses pages given back, and
// faults taken at once by many threads of one process are what they wait on. Smaller requests,
// and every request under AddressSanitizer, go to the heap. `bytes` decides which, so the
// release must be given the size asked for.
constexpr std::size_t k_paged_buffer = std::size_t(128) << 10;  // smallest request mapped apart
void* allocate_buffer(std::size_t bytes);  // throws std::bad_alloc
void release_buffer(void* block, std::size_t bytes) noexcept;
// The bytes a buffer allocated for `bytes` may use: a mapped one, its large pages whole.
std::size_t buffer_room(std::size_t bytes) noexcept;
// The bytes of the buffers allocated and not yet released, as asked for: the heap's books do not
// show the mapped ones.
std::size_t buffers_in_use() noexcept;

// Owner of a buffer from allocate_buffer.
class buffer_deleter {
 public:
  buffer_deleter() noexcept = default;
  explicit buffer_deleter(std::size_t bytes) noexcept : m_bytes(bytes) {}
  void operator()(char* block) const noexcept { release_buffer(block, m_bytes); }

 private:
  std::size_t m_bytes = 0;
};
using buffer_ptr = std::unique_ptr<char[], buffer_deleter>;
inline buffer_ptr make_buffer(std::size_t bytes) {
  return buffer_ptr(static_cast<char*>(allocate_buffer(bytes)), buffer_deleter(bytes));
}

}  // namespace detail

// Process-wide thread IDs: the index of a thread's private data in every record stream.
class threads {
 public:
  static thread_local int ID;
  static const int max_threads = 999;

  // The calling thread's ID (1 to max_threads - 1), given on its first call.
  static int getID();

 protected:
  static std::atomic<int> next_unique_ID;
};

// Get area over memory it does not own. The readable part can be limited to the bytes of one
// record; a read past that limit meets the end of data and is remembered as an overrun.
class istreambuffer : public std::streambuf {
 public:
  istreambuffer(char* buffer, std::streamsize bufferLength);
  ~istreambuffer() override = default;

  std::streampos tellg();
  void seekg(std::streampos pos);
  void reset();

  // Makes only the first `length` bytes readable (at most the whole buffer); the read position
  // stays where it is unless it lies beyond the new end.
  void limit(std::streamsize length);
  std::streamsize capacity() const { return m_length; }
  std::streamsize remaining() const { return egptr() - gptr(); }
  bool overrun() const { return m_overrun; }
  void clear_overrun() { m_overrun = false; }

 protected:
  int_type underflow() override;

 private:
  char* m_buffer;
  std::streamsize m_length;
  bool m_overrun = false;
};

// Put area over memory it does not own. Bytes beyond its end are dropped; the owner sees the
// loss as size() having reached the buffer length.
class ostreambuffer : public std::streambuf {
 public:
  ostreambuffer(char* buffer, std::streamsize bufferLength);
  ~ostreambuffer() override = default;

  std::streampos tellp();
  void seekp(std::streampos pos);
  int size();
  void reset();
  char* getbuf();
};

// Where an item begins in a data file (see the data file layout).
struct streamposition {
  uint64_t block_start;
  uint32_t block_offset;
  uint32_t block_status;

  streamposition() : block_start(0), block_offset(0), block_status(0) {}
  streamposition(uint64_t start, uint32_t offset, uint32_t status)
      : block_start(start), block_offset(offset), block_status(status) {}

  // Ordered by file offset, then offset inside the block, then status.
  bool operator==(const streamposition& o) const {
    return block_start == o.block_start && block_offset == o.block_offset &&
           block_status == o.block_status;
  }
  bool operator!=(const streamposition& o) const { return !(*this == o); }
  bool operator<(const streamposition& o) const {
    if (block_start != o.block_start) return block_start < o.block_start;
    if (block_offset != o.block_offset) return block_offset < o.block_offset;
    return block_status < o.block_status;
  }
  bool operator>(const streamposition& o) const { return o < *this; }
  bool operator<=(const streamposition& o) const { return !(o < *this); }
  bool operator>=(const streamposition& o) const { return !(*this < o); }
};

}  // namespace vorn_s

#endif  // VORN_S_BASE_HPP
