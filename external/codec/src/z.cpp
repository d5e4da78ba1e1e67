#include <codec/z.hpp>

#include "block_reader.hpp"
#include "internal.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace codec {
namespace z {

namespace {

constexpr std::size_t unframed_limit = std::size_t(1) << 24;
// Pieces of a stream too long for one block: a reader that holds a block and its 4 look-ahead
// bytes in 4,096,000 bytes takes each. Pieces are longer than the 4 data bytes that a reader
// takes ahead with the piece before, so the look-ahead never reaches past a piece and the stream
// does not end before its last piece is read.
constexpr std::size_t max_piece = buffer_size - detail::length_size;
constexpr std::size_t min_last_piece = 5;

int zlib_flush(flush_kind f) {
  switch (f) {
    case no_sync: return Z_NO_FLUSH;
    case normal_sync: return Z_SYNC_FLUSH;
    case full_sync: return Z_FULL_FLUSH;
    case finish_sync: return Z_FINISH;
    case block_sync: return Z_BLOCK;
  }
  return Z_NO_FLUSH;
}

}  // namespace

const unsigned char z_header[2] = {0x78, 0x9C};

const char* error_str(int code) {
  switch (code) {
    case Z_NEED_DICT: return "need dictionary";
    case Z_STREAM_END: return "stream end";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "invalid or incomplete data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "zlib version mismatch";
    default: return "unknown error";
  }
}

// ---- errors

general_error::general_error(const std::string& text) : codec::fatal_error(text) {}
general_error::~general_error() = default;
std::string general_error::module() const { return codec::fatal_error::module() + "::zlib"; }

compress_error::compress_error(ostreambuf* s) : compress_error(s, "generic error in zlib stream") {}
compress_error::compress_error(ostreambuf* s, const std::string& text) : general_error(text), stream(s) {}
compress_error::~compress_error() = default;
std::string compress_error::module() const { return general_error::module() + "::compress"; }

decompress_error::decompress_error(istreambuf* s) : decompress_error(s, "generic error in zlib stream") {}
decompress_error::decompress_error(istreambuf* s, const std::string& text) : general_error(text), stream(s) {}
decompress_error::~decompress_error() = default;
std::string decompress_error::module() const { return general_error::module() + "::decompress"; }

// ---- common

common::common(std::streambuf* sb)
    : common_buffer(sb), z_strm(new z_stream()), block_start(0), block_offset(0), streambuf_mutex(nullptr) {
  z_strm->zalloc = Z_NULL;
  z_strm->zfree = Z_NULL;
  z_strm->opaque = Z_NULL;
  z_strm->next_in = reinterpret_cast<Bytef*>(in.buf);
  z_strm->avail_in = 0;
  z_strm->next_out = reinterpret_cast<Bytef*>(out.buf);
  z_strm->avail_out = static_cast<uInt>(out.size);
}

common::~common() { delete z_strm; }

unsigned long common::input_count() const { return z_strm->total_in; }
unsigned long common::output_count() const { return z_strm->total_out; }
unsigned long common::checksum() const { return z_strm->adler; }

// ---- writer

ostreambuf::ostreambuf(std::streambuf* sb) : ostreambuf(sb, -1) {}

ostreambuf::ostreambuf(std::streambuf* sb, int lvl) : common(sb), level(lvl) {
  block_start = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  block_offset = 0;
  init();
}

void ostreambuf::init() {
  if (level != Z_DEFAULT_COMPRESSION && (level < 1 || level > 9)) {
    char text[64];
    std::snprintf(text, sizeof text, "invalid compression level %d", level);
    throw std::domain_error(text);
  }
  const int ret = deflateInit(z_strm, level);
  if (ret != Z_OK) raise_error(ret);
  setp(in.buf, in.buf + in.size);
}

ostreambuf::~ostreambuf() {
  try {
    flush(finish_sync, nullptr, 0);
    detail::mutex_hold hold(streambuf_mutex);
    _sb->pubsync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (zlib stream left unfinished)\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "codec::zlib::compress:: unknown failure (zlib stream left unfinished)\n");
  }
  deflateEnd(z_strm);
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

void ostreambuf::reset_out() {
  z_strm->next_out = reinterpret_cast<Bytef*>(out.buf);
  z_strm->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size, 0xFFFFFFFFu));
}

void ostreambuf::grow_out(unsigned int f) {
  const std::size_t used = reinterpret_cast<char*>(z_strm->next_out) - out.buf;
  out.grow(f);
  z_strm->next_out = reinterpret_cast<Bytef*>(out.buf + used);
  const std::size_t room = out.size - used;
  z_strm->avail_out = static_cast<uInt>(std::min<std::size_t>(room, 0xFFFFFFFFu));
}

int ostreambuf::flush(flush_kind f, const char* appendbuf, std::streamsize appendsize) {
  const std::size_t waiting = static_cast<std::size_t>(pptr() - pbase());
  const std::size_t extra = appendsize > 0 ? static_cast<std::size_t>(appendsize) : 0;
  block_offset += static_cast<std::streamoff>(waiting + extra);
  if (f == no_sync && block_offset > block_threshold) f = finish_sync;
  if (z_strm->total_in == 0 && waiting + extra == 0) return 0;

  const bool finish = f == finish_sync;
  const int zflush = zlib_flush(f);
  // Waiting bytes, then the caller's; a finish is asked for only with the last of them.
  struct piece {
    const char* p;
    std::size_t n;
  } pieces[2] = {{pbase(), waiting}, {appendbuf, extra}};
  for (int i = 0; i < 2; ++i) {
    z_strm->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].p));
    z_strm->avail_in = static_cast<uInt>(pieces[i].n);
    const int mode = (i == 1 || !finish) ? zflush : Z_NO_FLUSH;
    if (mode == Z_FINISH) {
      for (;;) {
        if (z_strm->avail_out == 0) grow_out(2);
        const int ret = deflate(z_strm, Z_FINISH);
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) raise_error(ret);
      }
    } else {
      while (z_strm->avail_in > 0) {
        if (z_strm->avail_out == 0) grow_out(2);
        const int ret = deflate(z_strm, mode);
        if (ret != Z_OK) raise_error(ret);
      }
    }
  }

  if (finish) {
    try {
      write_blocks(out.buf, reinterpret_cast<char*>(z_strm->next_out) - out.buf);
    } catch (...) {
      // The stream is lost; the writer goes on with a new one.
      deflateEnd(z_strm);
      const int ret = deflateInit(z_strm, level);
      reset_out();
      setp(in.buf, in.buf + in.size);
      block_offset = 0;
      if (ret != Z_OK) raise_error(ret);
      throw;
    }
    int ret = deflateEnd(z_strm);
    if (ret != Z_OK) raise_error(ret);
    ret = deflateInit(z_strm, level);
    if (ret != Z_OK) raise_error(ret);
    reset_out();
  }

  setp(in.buf, in.buf + in.size);
  CODEC_CHECK(0 == z_strm->avail_in);
  return static_cast<int>(std::min<std::size_t>(waiting + extra, 0x7FFFFFFF));
}

void ostreambuf::write_blocks(const char* data, std::size_t length) {
  detail::mutex_hold hold(streambuf_mutex);
  if (length < unframed_limit) {
    put_block(data, length);
  } else {
    // The first piece starts the stream, the others continue it.
    while (length > 0) {
      std::size_t n = std::min(length, max_piece);
      if (length - n > 0 && length - n < min_last_piece) n = length - min_last_piece;
      put_block(data, n);
      data += n;
      length -= n;
    }
  }
  block_start = _sb->pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  block_offset = 0;
}

void ostreambuf::put_block(const char* data, std::size_t length) {
  unsigned char field[4];
  detail::put_be32(field, static_cast<unsigned int>(length));
  const std::streamsize a = _sb->sputn(reinterpret_cast<const char*>(field), 4);
  const std::streamsize b = length > 0 ? _sb->sputn(data, static_cast<std::streamsize>(length)) : 0;
  if (a + b < static_cast<std::streamsize>(length) + 4) raise_error(Z_STREAM_ERROR);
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
  const int ret = inflateInit(z_strm);
  if (ret != Z_OK) raise_error(ret);
  setg(out.buf, out.buf, out.buf);
  counted = out.buf;
  block_start = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (left_size < leftovers_min_size) {
    inflateEnd(z_strm);
    raise_error(0);
  }
  leftovers = left;
}

istreambuf::~istreambuf() { inflateEnd(z_strm); }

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
  z_strm->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  z_strm->avail_in = static_cast<uInt>(n);
}

std::size_t istreambuf::input_left() const { return z_strm->avail_in; }

void istreambuf::set_output(char* p, std::size_t n) {
  z_strm->next_out = reinterpret_cast<Bytef*>(p);
  z_strm->avail_out = static_cast<uInt>(n);
}

std::size_t istreambuf::output_left() const { return z_strm->avail_out; }

void istreambuf::step() {
  const int ret = inflate(z_strm, Z_SYNC_FLUSH);
  if (ret == Z_STREAM_END) {
    detail::block_reader<istreambuf>::stream_ended(*this);
  } else if (ret == Z_OK) {
  } else if (ret == Z_DATA_ERROR && z_strm->avail_in == 0) {
    end = true;
  } else {
    std::printf("z input stream crapping out, cret is %d\n", ret);
    std::fflush(stdout);
    raise_error(ret);
  }
}

void istreambuf::restart() {
  int ret = inflateEnd(z_strm);
  if (ret != Z_OK) raise_error(ret);
  ret = inflateInit(z_strm);
  if (ret != Z_OK) raise_error(ret);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.buf);
  if (gathered < 2 || p[0] != z_header[0] || p[1] != z_header[1]) {
    set_input(reinterpret_cast<const char*>(z_header), 2);
    step();
  }
  set_input(in.buf, gathered);
  step();
}

}  // namespace z
}  // namespace codec
