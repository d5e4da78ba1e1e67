#include <codec/bz.hpp>

#include "block_reader.hpp"
#include "internal.hpp"

#include <bzlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace codec {
namespace bz {

struct stream_state {
  bz_stream s;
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

common::common(std::streambuf* sb)
    : common_buffer(sb), z_strm(new stream_state()), block_start(0), block_offset(0), streambuf_mutex(nullptr) {
  bz_stream& s = z_strm->s;
  s.bzalloc = nullptr;
  s.bzfree = nullptr;
  s.opaque = nullptr;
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

// ---- writer

ostreambuf::ostreambuf(std::streambuf* sb) : ostreambuf(sb, 9) {}

ostreambuf::ostreambuf(std::streambuf* sb, int lvl) : common(sb), level(lvl) {
  block_start = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  block_offset = 0;
  init();
}

void ostreambuf::init() {
  const int ret = BZ2_bzCompressInit(&z_strm->s, level, verbosity, work_factor);
  if (ret != BZ_OK) raise_error(ret);
  setp(in.buf, in.buf + in.size);
}

ostreambuf::~ostreambuf() {
  try {
    flush(finish_sync, nullptr, 0);
    detail::mutex_hold hold(streambuf_mutex);
    _sb->pubsync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (bzip2 stream left unfinished)\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "codec::bzlib::compress:: unknown failure (bzip2 stream left unfinished)\n");
  }
  BZ2_bzCompressEnd(&z_strm->s);
}

void ostreambuf::raise_error(int code) { throw compress_error(this, error_str(code)); }

int ostreambuf::sync() {
  detail::mutex_hold hold(streambuf_mutex);
  const int taken = flush(finish_sync, nullptr, 0);
  _sb->pubsync();
  return taken;
}

std::streamsize ostreambuf::xsputn(const char* buffer, std::streamsize n) {
  flush(no_sync, buffer, n);
  return n;
}

ostreambuf::int_type ostreambuf::overflow(int_type c) {
  flush(no_sync, nullptr, 0);
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return c;
}

int ostreambuf::flush(flush_kind f, const char* appendbuf, std::streamsize appendsize) {
  bz_stream& s = z_strm->s;
  const std::size_t waiting = static_cast<std::size_t>(pptr() - pbase());
  const std::size_t extra = appendsize > 0 ? static_cast<std::size_t>(appendsize) : 0;
  block_offset += static_cast<std::streamoff>(waiting + extra);
  if (f == no_sync && block_offset > level * threshold_per_level) f = finish_sync;
  if (s.total_in_lo32 == 0 && s.total_in_hi32 == 0 && waiting + extra == 0) return 0;
  if (f != no_sync && f != full_sync && f != finish_sync) throw general_error("generic error in bzlib stream");

  // Blocks of one stream go out under one hold of the mutex, so that no other writer's block
  // comes between them; the first is written only once the stream's finish has filled it.
  std::optional<detail::mutex_hold> hold;
  auto write_out = [&] {
    const std::size_t n = static_cast<std::size_t>(s.next_out - out.buf);
    if (n > 0) {
      if (!hold) hold.emplace(streambuf_mutex);
      put_block(out.buf, n);
      block_start = _sb->pubseekoff(0, std::ios_base::cur, std::ios_base::out);
      block_offset = 0;
    }
    s.next_out = out.buf;
    s.avail_out = static_cast<unsigned int>(out.size);
  };

  // Waiting bytes, then the caller's; the flush or finish is asked for only with the last.
  const char* pieces[2] = {pbase(), appendbuf};
  const std::size_t sizes[2] = {waiting, extra};
  for (int i = 0; i < 2; ++i) {
    s.next_in = const_cast<char*>(pieces[i]);
    s.avail_in = static_cast<unsigned int>(sizes[i]);
    while (s.avail_in > 0) {
      // Only a finish fills the output buffer (a stream is finished after at most
      // level * 100,000 bytes otherwise), and only a finish writes.
      if (s.avail_out == 0) write_out();
      const int ret = BZ2_bzCompress(&s, BZ_RUN);
      if (ret != BZ_RUN_OK) raise_error(ret);
    }
  }
  if (f == full_sync) {
    for (;;) {
      const int ret = BZ2_bzCompress(&s, BZ_FLUSH);
      if (ret == BZ_RUN_OK) break;
      if (ret != BZ_FLUSH_OK) raise_error(ret);
      if (s.avail_out == 0) write_out();
    }
  } else if (f == finish_sync) {
    try {
      for (;;) {
        const int ret = BZ2_bzCompress(&s, BZ_FINISH);
        if (ret != BZ_FINISH_OK && ret != BZ_STREAM_END) raise_error(ret);
        write_out();
        if (ret == BZ_STREAM_END) break;
      }
    } catch (...) {
      // The stream is lost; the writer goes on with a new one.
      hold.reset();
      BZ2_bzCompressEnd(&s);
      const int ret = BZ2_bzCompressInit(&s, level, verbosity, work_factor);
      s.next_out = out.buf;
      s.avail_out = static_cast<unsigned int>(out.size);
      setp(in.buf, in.buf + in.size);
      block_offset = 0;
      if (ret != BZ_OK) raise_error(ret);
      throw;
    }
    hold.reset();
    int ret = BZ2_bzCompressEnd(&s);
    if (ret != BZ_OK) raise_error(ret);
    ret = BZ2_bzCompressInit(&s, level, verbosity, work_factor);
    if (ret != BZ_OK) raise_error(ret);
    s.next_out = out.buf;
    s.avail_out = static_cast<unsigned int>(out.size);
  }

  setp(in.buf, in.buf + in.size);
  CODEC_CHECK(0 == s.avail_in);
  return static_cast<int>(std::min<std::size_t>(waiting + extra, 0x7FFFFFFF));
}

void ostreambuf::put_block(const char* data, std::size_t length) {
  unsigned char field[4];
  detail::put_be32(field, static_cast<unsigned int>(length));
  const std::streamsize a = _sb->sputn(reinterpret_cast<const char*>(field), 4);
  const std::streamsize b = length > 0 ? _sb->sputn(data, static_cast<std::streamsize>(length)) : 0;
  if (a + b < static_cast<std::streamsize>(length) + 4) raise_error(BZ_IO_ERROR);
}

// ---- reader

istreambuf::istreambuf(std::streambuf* sb, int* left, unsigned int left_size)
    : common(sb),
      end(false),
      block_size(0),
      block_next(0),
      new_block_start(0),
      new_block_offset(0),
      leftovers(nullptr),
      counted(nullptr),
      held_end(nullptr),
      fed_ahead(0),
      ended_ahead(false),
      gathered(0) {
  const int ret = BZ2_bzDecompressInit(&z_strm->s, verbosity, small_decompress);
  if (ret != BZ_OK) raise_error(ret);
  setg(out.buf, out.buf, out.buf);
  counted = out.buf;
  block_start = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (left_size < leftovers_min_size) {
    BZ2_bzDecompressEnd(&z_strm->s);
    raise_error(0);
  }
  leftovers = left;
}

istreambuf::~istreambuf() { BZ2_bzDecompressEnd(&z_strm->s); }

void istreambuf::raise_error(int code) { throw decompress_error(this, error_str(code)); }

void istreambuf::set_new_position(std::streamoff start, unsigned int offset) {
  detail::block_reader<istreambuf>::set_position(*this, start, offset);
}

std::streamoff istreambuf::get_block_offset() const { return detail::block_reader<istreambuf>::offset(*this); }

std::streamsize istreambuf::xsgetn(char* buffer, std::streamsize n) {
  return detail::block_reader<istreambuf>::xsgetn(*this, buffer, n);
}

istreambuf::int_type istreambuf::underflow() { return detail::block_reader<istreambuf>::underflow(*this); }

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
  if (ret == BZ_STREAM_END) {
    detail::block_reader<istreambuf>::stream_ended(*this);
  } else if (ret == BZ_OK) {
  } else if (ret == BZ_DATA_ERROR && s.avail_in == 0) {
    end = true;
  } else if (ret == BZ_DATA_ERROR && s.avail_in == 4 && stream_header(s.next_in)) {
    // A stream decoded after resynchronisation fails its combined CRC; the next stream's header
    // came in with the look-ahead.
    detail::block_reader<istreambuf>::stream_ended(*this);
    end = false;
  } else {
    std::printf("bz2 input stream crapping out, cret is %d\n", ret);
    std::fflush(stdout);
    raise_error(ret);
  }
}

void istreambuf::restart() {
  bz_stream& s = z_strm->s;
  BZ2_bzDecompressEnd(&s);
  int ret = BZ2_bzDecompressInit(&s, verbosity, small_decompress);
  if (ret != BZ_OK) raise_error(ret);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.buf);
  const std::size_t n = gathered;
  std::size_t skip = 0;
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
        break;
      }
    }
    if (!found) raise_error(BZ_DATA_ERROR_MAGIC);
  }
  set_input(in.buf + skip, n - skip);
  step();
}

}  // namespace bz
}  // namespace codec
