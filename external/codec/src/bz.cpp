#include <codec/bz.hpp>

#include "block_stream.hpp"
#include "internal.hpp"

#include <bzlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace codec {
namespace bz {

// libbzip2 frees its work areas at the end of every stream and allocates them anew for the next,
// and a block stream starts a stream for every block: a few megabytes each time, fresh pages for
// the decoder or encoder to fault in. The state keeps the areas its last stream gave back and
// hands them to the next, which asks for the same sizes. The areas come from operator new, so
// that a program that replaces it (a pool of its own) serves them too.
struct stream_state {
  bz_stream s{};

  ~stream_state() {
    for (area& a : areas) release(a.block);
  }

  static void* take(void* opaque, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    return static_cast<stream_state*>(opaque)->take(std::size_t(items) * std::size_t(size));
  }
  static void give(void* opaque, void* block) { static_cast<stream_state*>(opaque)->give(block); }

 private:
  // A stream holds at most four areas (the encoder's state, block, sort area and table).
  struct area {
    void* block = nullptr;
    std::size_t size = 0;
    bool in_use = false;
  };
  area areas[4];

  void* take(std::size_t size) {
    for (area& a : areas)
      if (a.block != nullptr && !a.in_use && a.size == size) {
        a.in_use = true;
        return a.block;
      }
    void* const block = ::operator new(size, std::nothrow);
    if (block == nullptr) return nullptr;
    // An empty slot keeps it, or else one whose area of another size is not in use.
    area* slot = nullptr;
    for (area& a : areas)
      if (!a.in_use && (slot == nullptr || a.block == nullptr)) slot = &a;
    if (slot == nullptr) return block;  // not kept: given back by release
    release(slot->block);
    *slot = area{block, size, true};
    return block;
  }

  void give(void* block) {
    for (area& a : areas)
      if (a.block == block && a.in_use) {
        a.in_use = false;
        return;
      }
    release(block);
  }

  static void release(void* block) { ::operator delete(block); }
};

namespace {

constexpr int verbosity = 0;
constexpr int work_factor = 30;
constexpr int small_decompress = 0;
constexpr std::streamoff threshold_per_level = 100000;
// Resynchronisation looks for the block magic within the first bytes of a block.
constexpr std::size_t resync_first = 1;
constexpr std::size_t resync_last = 9;
constexpr std::size_t magic_tail = 5;

// "BZh" and a level digit: the start of a stream written at any level.
bool stream_header(const char* p) {
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

unsigned long long joined(unsigned int hi, unsigned int lo) {
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

}  // namespace

// Each row: "BZh9", one filler block ending at bit alignment r, then 48 - r bits of the block
// magic 0x314159265359.
const unsigned char bz_header[8][48] = {
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x86, 0xad, 0x3f, 0xf0, 0x00, 0x00, 0x02, 0x48,
     0x00, 0x04, 0x00, 0x20, 0x00, 0x20, 0x00, 0x21, 0x00, 0x82, 0x0b, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x7b, 0x68, 0x3e, 0x4a, 0x00, 0x00, 0x01, 0x88,
     0x00, 0x0f, 0xc0, 0x20, 0x00, 0x21, 0x80, 0x0c, 0x01, 0x37, 0xa4, 0xbb, 0x98, 0xa0, 0xac, 0x93, 0x29, 0xac},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x83, 0x69, 0xfc, 0x04, 0x00, 0x00, 0x01,
     0x88, 0x00, 0x30, 0x00, 0x20, 0x00, 0x30, 0x80, 0x2a, 0x69, 0x11, 0xcc, 0x50, 0x56, 0x49, 0x94, 0xd6},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0xd5, 0x0d, 0x1c, 0x28, 0x00,
     0x00, 0x01, 0x51, 0x80, 0x00, 0x10, 0x01, 0x01, 0x80, 0x02, 0x01, 0x80, 0x20, 0x00, 0x31,
     0x0c, 0x01, 0x06, 0x9b, 0x47, 0xe7, 0x38, 0x04, 0xa6, 0x28, 0x2b, 0x24, 0xca, 0x6b},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x44, 0x1f, 0x23, 0x2f,
     0x00, 0x00, 0x02, 0x11, 0x00, 0x00, 0x00, 0xa5, 0xa2, 0xa0, 0x00, 0x22, 0x06, 0x9a,
     0x7a, 0x10, 0xc0, 0x8e, 0x10, 0xd8, 0x43, 0x14, 0x15, 0x92, 0x65, 0x35},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x83, 0x90, 0x27, 0xae, 0x00, 0x00, 0x01, 0x81, 0x80,
     0x0c, 0x00, 0x14, 0x20, 0x20, 0x00, 0x21, 0x86, 0x81, 0x9a, 0x09, 0x4d, 0xa8, 0xb9, 0x8a, 0x0a, 0xc9, 0x32, 0x9a},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x8d, 0x4f, 0x1e, 0x72,
     0x00, 0x00, 0x04, 0x41, 0x80, 0x40, 0x00, 0x00, 0x20, 0x14, 0x60, 0x20, 0x00, 0x30,
     0xc0, 0x08, 0x63, 0x45, 0x84, 0x0f, 0xb8, 0xc5, 0x05, 0x64, 0x99, 0x4d},
    {0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0x64, 0xf2, 0x3a, 0xdc, 0x00,
     0x00, 0x00, 0x9e, 0x00, 0x04, 0x00, 0x30, 0x00, 0x02, 0x08, 0x08, 0x80, 0x20, 0x00, 0x31,
     0x0c, 0x01, 0x06, 0x99, 0xa4, 0xe4, 0x4c, 0x0a, 0x62, 0x82, 0xb2, 0x4c, 0xa6},
};

const unsigned int bz_header_length[8] = {35, 36, 34, 44, 40, 38, 40, 43};

const char* error_str(int code) {
  switch (code) {
    case BZ_SEQUENCE_ERROR: return "bad sequence (this means codec is buggy)";
    case BZ_PARAM_ERROR: return "invalid parameter, possibly invalid compression level";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_DATA_ERROR: return "invalid or incomplete data (crc failed)";
    case BZ_DATA_ERROR_MAGIC: return "magic bytes not found in stream";
    case BZ_IO_ERROR: return "io error";
    case BZ_UNEXPECTED_EOF: return "premature end of data";
    case BZ_OUTBUFF_FULL: return "output buffer full";
    case BZ_CONFIG_ERROR:
      return "bzlib badly configured (bad sizes of int32 (4), int16 (2) or char (1), check and recompile)";
    default: return "unknown error";
  }
}

// ---- errors

general_error::general_error(const std::string& text) : codec::fatal_error(text) {}
general_error::~general_error() = default;
std::string general_error::module() const { return codec::fatal_error::module() + "::bzlib"; }

compress_error::compress_error(ostreambuf* s) : compress_error(s, "generic error in bzlib stream") {}
compress_error::compress_error(ostreambuf* s, const std::string& text) : general_error(text), stream(s) {}
compress_error::~compress_error() = default;
std::string compress_error::module() const { return general_error::module() + "::compress"; }

decompress_error::decompress_error(istreambuf* s) : decompress_error(s, "generic error in bzlib stream") {}
decompress_error::decompress_error(istreambuf* s, const std::string& text) : general_error(text), stream(s) {}
decompress_error::~decompress_error() = default;
std::string decompress_error::module() const { return general_error::module() + "::decompress"; }

// ---- common

common::common(std::streambuf* sb) : common_buffer(sb), z_strm(new stream_state()) {
  bz_stream& s = z_strm->s;
  s.bzalloc = &stream_state::take;
  s.bzfree = &stream_state::give;
  s.opaque = z_strm;
  s.next_in = in.buf;
  s.avail_in = 0;
  s.next_out = out.buf;
  s.avail_out = static_cast<unsigned int>(out.size);
}

common::~common() { delete z_strm; }

unsigned long long common::input_count() const { return joined(z_strm->s.total_in_hi32, z_strm->s.total_in_lo32); }
unsigned long long common::output_count() const {
  return joined(z_strm->s.total_out_hi32, z_strm->s.total_out_lo32);
}

}  // namespace bz

template class block_ostreambuf<bz::ostreambuf, bz::common>;
template class block_istreambuf<bz::istreambuf, bz::common>;

namespace bz {

// ---- writer

ostreambuf::ostreambuf(std::streambuf* sb) : ostreambuf(sb, 9) {}

ostreambuf::ostreambuf(std::streambuf* sb, int lvl) : block_ostreambuf(sb), level(lvl) {
  static_assert(short_write == BZ_IO_ERROR);
  const int ret = begin_stream();
  if (ret != BZ_OK) raise_error(ret);
}

ostreambuf::~ostreambuf() {
  finish_quietly("bzip2", "codec::bzlib::compress");
  BZ2_bzCompressEnd(&z_strm->s);
}

void ostreambuf::raise_error(int code) { throw compress_error(this, error_str(code)); }

std::streamoff ostreambuf::threshold() const { return level * threshold_per_level; }

int ostreambuf::end_stream() { return BZ2_bzCompressEnd(&z_strm->s); }
int ostreambuf::begin_stream() { return BZ2_bzCompressInit(&z_strm->s, level, verbosity, work_factor); }

void ostreambuf::reset_output() {
  z_strm->s.next_out = out.buf;
  z_strm->s.avail_out = static_cast<unsigned int>(out.size);
}

std::size_t ostreambuf::input_left() const { return z_strm->s.avail_in; }

// The output buffer never grows: whatever it holds goes out as a block of the stream.
void ostreambuf::write_out(detail::mutex_hold& hold) {
  const std::size_t n = static_cast<std::size_t>(z_strm->s.next_out - out.buf);
  if (n > 0) put_block(hold, out.buf, n);
  reset_output();
}

void ostreambuf::compress(const char* p, std::size_t n, detail::mutex_hold& hold) {
  bz_stream& s = z_strm->s;
  s.next_in = const_cast<char*>(p);
  s.avail_in = static_cast<unsigned int>(n);
  while (s.avail_in > 0) {
    // Only a finish fills the output buffer (a stream is finished after at most
    // level * 100,000 bytes otherwise).
    if (s.avail_out == 0) write_out(hold);
    const int ret = BZ2_bzCompress(&s, BZ_RUN);
    if (ret != BZ_RUN_OK) raise_error(ret);
  }
}

// Every call of the finish writes what the output buffer holds, the first block only once the
// finish has filled it.
void ostreambuf::finish(const char* p, std::size_t n, detail::mutex_hold& hold) {
  compress(p, n, hold);
  bz_stream& s = z_strm->s;
  for (;;) {
    const int ret = BZ2_bzCompress(&s, BZ_FINISH);
    if (ret != BZ_FINISH_OK && ret != BZ_STREAM_END) raise_error(ret);
    write_out(hold);
    if (ret == BZ_STREAM_END) break;
  }
}

// ---- reader

istreambuf::istreambuf(std::streambuf* sb, int* left, unsigned int left_size) : block_istreambuf(sb, left) {
  static_assert(data_error == BZ_DATA_ERROR);
  const int ret = BZ2_bzDecompressInit(&z_strm->s, verbosity, small_decompress);
  if (ret != BZ_OK) raise_error(ret);
  if (left_size < leftovers_min_size) {
    BZ2_bzDecompressEnd(&z_strm->s);
    raise_error(0);
  }
}

istreambuf::~istreambuf() { BZ2_bzDecompressEnd(&z_strm->s); }

void istreambuf::raise_error(int code) { throw decompress_error(this, error_str(code)); }

void istreambuf::set_input(const char* p, std::size_t n) {
  z_strm->s.next_in = const_cast<char*>(p);
  z_strm->s.avail_in = static_cast<unsigned int>(n);
}

std::size_t istreambuf::input_left() const { return z_strm->s.avail_in; }

void istreambuf::set_output(char* p, std::size_t n) {
  z_strm->s.next_out = p;
  z_strm->s.avail_out = static_cast<unsigned int>(n);
}

std::size_t istreambuf::output_left() const { return z_strm->s.avail_out; }

void istreambuf::step() {
  bz_stream& s = z_strm->s;
  const int ret = BZ2_bzDecompress(&s);
  pending = s.avail_out == 0;
  if (ret == BZ_STREAM_END) {
    stream_ended();
  } else if (ret == BZ_OK) {
  } else if (ret == BZ_DATA_ERROR && resynced &&
             (s.avail_in == 0 || (s.avail_in == 4 && stream_header(s.next_in)))) {
    // A stream decoded after resynchronisation fails its combined CRC at its end: at the end of
    // its input, or with the next stream's header come in with the look-ahead. The next block
    // tells whether the data go on.
    stream_ended();
  } else {
    fail(ret);
  }
}

void istreambuf::raise_failure(int code) {
  std::printf("bz2 input stream crapping out, cret is %d\n", code);
  std::fflush(stdout);
  raise_error(code);
}

void istreambuf::raise_cut() { raise_error(BZ_UNEXPECTED_EOF); }

void istreambuf::restart() {
  bz_stream& s = z_strm->s;
  BZ2_bzDecompressEnd(&s);
  int ret = BZ2_bzDecompressInit(&s, verbosity, small_decompress);
  if (ret != BZ_OK) raise_error(ret);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.buf);
  const std::size_t n = gathered;
  std::size_t skip = 0;
  resynced = false;
  // A stream start at any level, like row 0's "BZh91AY&", needs no resynchronisation.
  if (!(n >= 8 && stream_header(in.buf) && std::memcmp(p + 4, bz_header[0] + 4, 4) == 0)) {
    // The block starts inside a stream: find the block magic within its first bytes at any bit
    // alignment r (its last 40 bits at byte m), decode row r up to those 40 bits into a scratch
    // area, and go on with the input from byte m. The row's filler block ends inside that part,
    // so its output goes to the scratch area and not to the caller; the decoder then meets the
    // block magic at the alignment it has in the input.
    bool found = false;
    for (unsigned int r = 0; r < 8 && !found; ++r) {
      const unsigned int len = bz_header_length[r];
      const unsigned char* tail = bz_header[r] + len - magic_tail;
      for (std::size_t m = resync_first; m <= resync_last && m + magic_tail <= n; ++m) {
        if (std::memcmp(p + m, tail, magic_tail) != 0) continue;
        char scratch[9];
        char* saved_out = s.next_out;
        const unsigned int saved_room = s.avail_out;
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(bz_header[r]));
        s.avail_in = len - magic_tail;
        s.next_out = scratch;
        s.avail_out = r == 3 ? 9 : 8;
        ret = BZ2_bzDecompress(&s);
        s.next_out = saved_out;
        s.avail_out = saved_room;
        if (ret != BZ_OK) raise_error(ret);
        skip = m;
        found = true;
        resynced = true;
        break;
      }
    }
    if (!found) {
      // A block cut before it shows a stream's start is cut data, not damaged data.
      if (cut) {
        end = true;
        return;
      }
      raise_error(BZ_DATA_ERROR_MAGIC);
    }
  }
  set_input(in.buf + skip, n - skip);
  step();
}

}  // namespace bz
}  // namespace codec
