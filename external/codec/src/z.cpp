#include <codec/z.hpp>

#include "block_stream.hpp"
#include "internal.hpp"
#include "z_inflate.hpp"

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

common::common(std::streambuf* sb) : common_buffer(sb), z_strm(new z_stream()) {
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

}  // namespace z

template class block_ostreambuf<z::ostreambuf, z::common>;
template class block_istreambuf<z::istreambuf, z::common>;

namespace z {

// ---- writer

ostreambuf::ostreambuf(std::streambuf* sb) : ostreambuf(sb, -1) {}

ostreambuf::ostreambuf(std::streambuf* sb, int lvl) : block_ostreambuf(sb), level(lvl) {
  static_assert(short_write == Z_STREAM_ERROR);
  if (level != Z_DEFAULT_COMPRESSION && (level < 1 || level > 9)) {
    char text[64];
    std::snprintf(text, sizeof text, "invalid compression level %d", level);
    throw std::domain_error(text);
  }
  const int ret = deflateInit(z_strm, level);
  if (ret != Z_OK) raise_error(ret);
}

ostreambuf::~ostreambuf() {
  finish_quietly("zlib", "codec::zlib::compress");
  deflateEnd(z_strm);
}

void ostreambuf::raise_error(int code) { throw compress_error(this, error_str(code)); }

// A stream ends with its finish, and the next starts by a reset: the same as ending the stream
// and starting a new one, without freeing zlib's few hundred kilobytes of work areas and
// allocating them anew for every block.
int ostreambuf::end_stream() { return Z_OK; }
int ostreambuf::begin_stream() { return deflateReset(z_strm); }

void ostreambuf::reset_output() {
  z_strm->next_out = reinterpret_cast<Bytef*>(out.buf);
  z_strm->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size, 0xFFFFFFFFu));
}

std::size_t ostreambuf::input_left() const { return z_strm->avail_in; }

void ostreambuf::grow_out(unsigned int f) {
  const std::size_t used = reinterpret_cast<char*>(z_strm->next_out) - out.buf;
  out.grow(f);
  z_strm->next_out = reinterpret_cast<Bytef*>(out.buf + used);
  const std::size_t room = out.size - used;
  z_strm->avail_out = static_cast<uInt>(std::min<std::size_t>(room, 0xFFFFFFFFu));
}

void ostreambuf::compress(const char* p, std::size_t n, detail::mutex_hold&) {
  z_strm->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  z_strm->avail_in = static_cast<uInt>(n);
  while (z_strm->avail_in > 0) {
    if (z_strm->avail_out == 0) grow_out(2);
    const int ret = deflate(z_strm, Z_NO_FLUSH);
    if (ret != Z_OK) raise_error(ret);
  }
}

// The whole stream ends up in the output buffer, which grows as needed, and goes out at once.
void ostreambuf::finish(const char* p, std::size_t n, detail::mutex_hold& hold) {
  z_strm->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  z_strm->avail_in = static_cast<uInt>(n);
  for (;;) {
    if (z_strm->avail_out == 0) grow_out(2);
    const int ret = deflate(z_strm, Z_FINISH);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) raise_error(ret);
  }
  const char* data = out.buf;
  std::size_t length = reinterpret_cast<char*>(z_strm->next_out) - out.buf;
  if (length < unframed_limit) {
    put_block(hold, data, length);
    return;
  }
  // The first piece starts the stream, the others continue it.
  while (length > 0) {
    std::size_t k = std::min(length, max_piece);
    if (length - k > 0 && length - k < min_last_piece) k = length - min_last_piece;
    put_block(hold, data, k);
    data += k;
    length -= k;
  }
}

// ---- reader

istreambuf::istreambuf(std::streambuf* sb, int* left, unsigned int left_size)
    : block_istreambuf(sb, left), inflater(new detail::z_inflater()) {
  static_assert(data_error == Z_DATA_ERROR);
  const int ret = inflater->init(z_strm);
  if (ret != Z_OK) raise_error(ret);
  if (left_size < leftovers_min_size) {
    inflateEnd(z_strm);
    raise_error(0);
  }
}

istreambuf::~istreambuf() { inflateEnd(z_strm); }

void istreambuf::raise_error(int code) { throw decompress_error(this, error_str(code)); }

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

// Filling the get area, whose room holds a whole block's stream as the writer makes them, the
// decoder is asked to finish: a stream that ends within the call then skips keeping its window.
// One that does not end goes on as without it, reported as Z_BUF_ERROR, as is a step without
// input or room: neither is a failure.
void istreambuf::step() {
  const bool whole = filling;
  const int ret = inflater->inflate(z_strm, whole ? Z_FINISH : Z_SYNC_FLUSH);
  pending = z_strm->avail_out == 0;
  if (ret == Z_STREAM_END) {
    stream_ended();
  } else if (ret == Z_OK) {
  } else if (ret == Z_BUF_ERROR && (whole || z_strm->avail_in == 0 || z_strm->avail_out == 0)) {
  } else {
    fail(ret);
  }
}

void istreambuf::raise_failure(int code) {
  std::printf("z input stream crapping out, cret is %d\n", code);
  std::fflush(stdout);
  raise_error(code);
}

void istreambuf::raise_cut() { throw decompress_error(this, "premature end of data"); }

// A new stream keeps the decoder's memory: a reset instead of an end and a new start.
void istreambuf::restart() {
  const int ret = inflater->reset(z_strm);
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
