// Member definitions of the block stream bases (codec/block.hpp); not installed. Each codec's
// source includes this and instantiates the bases for its own stream buffers.
#ifndef CODEC_SRC_BLOCK_STREAM_HPP
#define CODEC_SRC_BLOCK_STREAM_HPP

#include "internal.hpp"

#include <codec/block.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <utility>

namespace codec {
namespace detail {

// Block lengths are below 2^24: a length field whose first byte is not 0 starts unframed data.
constexpr std::size_t lookahead_size = 8;
constexpr std::size_t length_size = 4;
// Largest piece handed to the codec at once (its counters are 32-bit).
constexpr std::size_t codec_piece = std::size_t(1) << 30;
// Reads shorter than this are served from the get area: a record's few bytes at a time would
// otherwise cost a decompression call each.
constexpr std::streamsize small_read = 64 * 1024;

inline std::streamoff tell(std::streambuf* sb, std::ios_base::openmode which) {
  return std::streamoff(sb->pubseekoff(0, std::ios_base::cur, which));
}

// Reads up to n bytes; the count read.
inline std::size_t get(std::streambuf* sb, char* p, std::size_t n) {
  if (n == 0) return 0;
  const std::streamsize got = sb->sgetn(p, static_cast<std::streamsize>(n));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace detail

// ---- writer

template <class W, class C>
block_ostreambuf<W, C>::block_ostreambuf(std::streambuf* sb) : C(sb) {
  this->block_start = detail::tell(sb, std::ios_base::out);
  this->block_offset = 0;
  setp(this->in.buf, this->in.buf + this->in.size);
}

template <class W, class C>
block_ostreambuf<W, C>::~block_ostreambuf() = default;

template <class W, class C>
int block_ostreambuf<W, C>::sync() {
  detail::mutex_hold hold(this->streambuf_mutex);
  const int taken = take_in(true, nullptr, 0);
  if (this->_sb->pubsync() == -1) return -1;
  return taken;
}

template <class W, class C>
std::streamsize block_ostreambuf<W, C>::xsputn(const char* buffer, std::streamsize n) {
  take_in(false, buffer, n);
  return n;
}

template <class W, class C>
std::streambuf::int_type block_ostreambuf<W, C>::overflow(int_type c) {
  take_in(false, nullptr, 0);
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return c;
}

template <class W, class C>
void block_ostreambuf<W, C>::finish_quietly(const char* codec_name, const char* module) noexcept {
  try {
    take_in(true, nullptr, 0);
    detail::mutex_hold hold(this->streambuf_mutex);
    this->_sb->pubsync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (%s stream left unfinished)\n", e.what(), codec_name);
  } catch (...) {
    std::fprintf(stderr, "%s:: unknown failure (%s stream left unfinished)\n", module, codec_name);
  }
}

template <class W, class C>
int block_ostreambuf<W, C>::take_in(bool finish, const char* appendbuf, std::streamsize appendsize) {
  W& w = writer();
  const std::size_t waiting = static_cast<std::size_t>(pptr() - pbase());
  const std::size_t extra = appendsize > 0 ? static_cast<std::size_t>(appendsize) : 0;
  this->block_offset += static_cast<std::streamoff>(waiting + extra);
  if (this->block_offset > w.threshold()) finish = true;
  if (this->input_count() == 0 && waiting + extra == 0) return 0;

  try {
    detail::mutex_hold hold(this->streambuf_mutex, false);
    w.compress(pbase(), waiting, hold);
    if (finish) w.finish(appendbuf, extra, hold);
    else w.compress(appendbuf, extra, hold);
  } catch (...) {
    // The stream is lost (the compressor may hold some of the waiting bytes already); the writer
    // goes on with a new one.
    w.end_stream();
    const int ret = w.begin_stream();
    w.reset_output();
    setp(this->in.buf, this->in.buf + this->in.size);
    this->block_offset = 0;
    if (ret != 0) w.raise_error(ret);
    throw;
  }
  if (finish) {
    int ret = w.end_stream();
    if (ret != 0) w.raise_error(ret);
    ret = w.begin_stream();
    if (ret != 0) w.raise_error(ret);
    w.reset_output();
  }

  setp(this->in.buf, this->in.buf + this->in.size);
  CODEC_CHECK_AS(0 == w.input_left(), "0 == z_strm->avail_in");
  return static_cast<int>(std::min<std::size_t>(waiting + extra, 0x7FFFFFFF));
}

template <class W, class C>
void block_ostreambuf<W, C>::put_block(detail::mutex_hold& hold, const char* data, std::size_t length) {
  hold.lock();
  unsigned char field[4];
  detail::put_be32(field, static_cast<unsigned int>(length));
  const std::streamsize a = this->_sb->sputn(reinterpret_cast<const char*>(field), 4);
  const std::streamsize b = length > 0 ? this->_sb->sputn(data, static_cast<std::streamsize>(length)) : 0;
  if (a + b < static_cast<std::streamsize>(length) + 4) writer().raise_error(W::short_write);
  this->block_start = detail::tell(this->_sb, std::ios_base::out);
  this->block_offset = 0;
}

// ---- reader

template <class R, class C>
block_istreambuf<R, C>::block_istreambuf(std::streambuf* sb, int* left) : C(sb), leftovers(left) {
  setg(this->out.buf, this->out.buf, this->out.buf);
  counted = this->out.buf;
  this->block_start = detail::tell(sb, std::ios_base::in);
}

template <class R, class C>
block_istreambuf<R, C>::~block_istreambuf() = default;

template <class R, class C>
std::streamoff block_istreambuf<R, C>::get_block_offset() const {
  std::streamoff o = this->block_offset;
  if (counted != nullptr && gptr() > counted) o += gptr() - counted;
  return o;
}

// A position takes effect at the next take of any kind: the get area is cut short at the current
// byte (its end is kept) so that single-byte takes reach underflow too.
template <class R, class C>
void block_istreambuf<R, C>::set_new_position(std::streamoff start, unsigned int offset) {
  new_block_start = start;
  new_block_offset = offset;
  if (!held_end) held_end = egptr();
  setg(eback(), gptr(), gptr());
}

template <class R, class C>
bool block_istreambuf<R, C>::at_stream_boundary() const {
  return gptr() == egptr() && held_end == nullptr && !held_failure && !pending && block_size != -1 &&
         block_next == 0 && !ended_ahead && new_block_start == 0 && new_block_offset == 0;
}

template <class R, class C>
bool block_istreambuf<R, C>::ended_whole(bool& was_cut) {
  was_cut = false;
  if (held_failure || gptr() < egptr()) return false;
  R& r = reader();
  char extra;
  try {
    // The decoder is stepped, and given the blocks its stream goes on into, until the stream ends;
    // a step that neither takes input nor gives output twice running leaves it stuck. Each block
    // read moves on through the data, empty ones included.
    for (int idle = 0; open && !held_failure && !end && idle < 2;) {
      r.set_output(&extra, 1);
      const std::size_t before = r.input_left();
      if (before > 0 || pending) {
        r.step();
        idle = r.input_left() == before && !pending ? idle + 1 : 0;
      } else {
        read_block();
        idle = 0;
      }
      if (r.output_left() == 0) return false;
    }
    // A stream that ended in the next block's first bytes owns that block: it is read, its length
    // checked, so that what is held past it is the data after it.
    if (ended_ahead && !end && !held_failure) read_block();
  } catch (...) {
    return false;
  }
  was_cut = cut || (end && open);
  return !was_cut && !open && !held_failure;
}

template <class R, class C>
void block_istreambuf<R, C>::restart_at(std::streamoff start) {
  char* const o = this->out.buf;
  setg(o, o, o);
  counted = o;
  held_end = nullptr;
  held_failure = false;
  pending = false;
  end = false;
  cut = false;
  open = false;
  ended_ahead = false;
  fed_ahead = 0;
  block_size = 0;
  block_next = 0;
  leftovers[0] = 0;
  reader().set_input(this->in.buf, 0);
  // A start unlike the current one: the next take reads the block instead of skipping in it.
  this->block_start = -1;
  this->block_offset = 0;
  new_block_start = start;
  new_block_offset = 0;
}

template <class R, class C>
std::streambuf::int_type block_istreambuf<R, C>::underflow() {
  count_taken();
  apply_pending();
  // The position may lie among the bytes the get area still holds.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (failed()) raise_held();
  if (end) {
    check_cut();
    return traits_type::eof();
  }
  fill();
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (failed()) raise_held();
  check_cut();
  return traits_type::eof();
}

template <class R, class C>
std::streamsize block_istreambuf<R, C>::xsgetn(char* buffer, std::streamsize n) {
  if (n <= 0) return n;
  count_taken();
  apply_pending();
  std::streamsize k = std::min<std::streamsize>(n, egptr() - gptr());
  if (k > 0) {
    std::memcpy(buffer, gptr(), static_cast<std::size_t>(k));
    gbump(static_cast<int>(k));
    this->block_offset += k;
  }
  counted = gptr();
  if (k == n) return n;
  if (failed()) raise_held();
  if (end) {
    check_cut();
    return -1;
  }
  if (n < detail::small_read) {
    while (k < n) {
      // A read that reaches into the next block counts whole toward it, as when the bytes are
      // decompressed straight to the caller.
      if (fill()) this->block_offset = k;
      const std::streamsize m = std::min<std::streamsize>(n - k, egptr() - gptr());
      if (m == 0) {
        if (failed()) raise_held();
        check_cut();
        return -1;
      }
      std::memcpy(buffer + k, gptr(), static_cast<std::size_t>(m));
      gbump(static_cast<int>(m));
      this->block_offset += m;
      counted = gptr();
      k += m;
    }
    return n;
  }
  const std::size_t want = static_cast<std::size_t>(n - k);
  const std::size_t produced = decompress(buffer + k, want);
  if (produced != want) {
    check_cut();
    return -1;
  }
  this->block_offset += static_cast<std::streamoff>(produced);
  return n;
}

template <class R, class C>
void block_istreambuf<R, C>::stream_ended() {
  R& r = reader();
  pending = false;
  open = false;
  const std::size_t left = r.input_left();
  if (fed_ahead > left) {
    ended_ahead = true;
    ahead_used = fed_ahead - left;
  } else {
    block_next = 0;
    // Unframed data, and a block cut short, have no length to match.
    if (block_size > 0 && !cut && left > fed_ahead) fail(R::data_error);
  }
  r.set_input(this->in.buf, 0);
}

// Bytes taken one at a time through the get area count toward block_offset.
template <class R, class C>
void block_istreambuf<R, C>::count_taken() {
  if (counted != nullptr && gptr() > counted) this->block_offset += gptr() - counted;
  counted = gptr();
}

// Decompresses up to n bytes to dst: the input left from the last block first, then further
// blocks until dst is full or the data ends. Returns the bytes produced. The decoder is stepped
// while output may be pending even with its input used up: bzip2 takes a block's last bytes in
// before it hands out the block's data. A failure met once all n bytes are out is held for the
// next read.
template <class R, class C>
std::size_t block_istreambuf<R, C>::decompress(char* dst, std::size_t n) {
  R& r = reader();
  std::size_t produced = 0;
  while (produced < n) {
    if (failed()) raise_held();
    const std::size_t piece = std::min(n - produced, detail::codec_piece);
    r.set_output(dst + produced, piece);
    if (r.input_left() > 0 || pending) r.step();
    while (r.output_left() > 0 && !end && !failed()) read_block();
    produced += piece - r.output_left();
    if (r.output_left() > 0) {
      if (failed()) raise_held();
      break;
    }
  }
  return produced;
}

// Refills the emptied get area: from the current input, or when that has given all it had, from
// the next block that yields bytes. It stops where the input is used up, so that the area holds
// bytes of one block only and positions count as with reads straight to the caller; a failure
// is held until a read reaches it. True when a block was read.
template <class R, class C>
bool block_istreambuf<R, C>::fill() {
  R& r = reader();
  char* const o = this->out.buf;
  const std::size_t room = std::min(this->out.size, detail::codec_piece);
  setg(o, o, o);
  counted = o;
  // A decoder that failed is not stepped again: the failure stays as it was met.
  if (failed() || end) return false;
  bool read = false;
  filling = true;
  try {
    r.set_output(o, room);
    if (r.input_left() > 0 || pending) r.step();
    while (r.output_left() == room && !end && !failed()) {
      read_block();
      read = true;
    }
  } catch (...) {
    filling = false;
    throw;
  }
  filling = false;
  setg(o, o, o + (room - r.output_left()));
  return read;
}

template <class R, class C>
void block_istreambuf<R, C>::raise_held() {
  if (!reporting) reader().raise_error(held_code);
  reader().raise_failure(held_code);
}

template <class R, class C>
void block_istreambuf<R, C>::apply_pending() {
  if (held_end) {
    setg(eback(), gptr(), held_end);
    held_end = nullptr;
  }
  if (!(new_block_start > 0 || new_block_offset != 0)) return;
  char* const o = this->out.buf;
  const std::streamoff target = new_block_offset;
  if (new_block_start == std::streamoff(this->block_start) && target >= this->block_offset && block_size != 0) {
    const std::streamoff skip = std::min<std::streamoff>(egptr() - gptr(), target - this->block_offset);
    gbump(static_cast<int>(skip));
    this->block_offset += skip;
    counted = gptr();
  } else {
    reader().set_output(o, 0);
    read_block();
    setg(o, o, o);
    counted = o;
    this->block_offset = 0;
  }
  std::streamoff remaining = target - this->block_offset;
  if (remaining > 0) {
    // The get area is used up; what is skipped goes through the output buffer.
    setg(o, o, o);
    counted = o;
  }
  while (remaining > 0) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::streamoff>(remaining, this->out.size));
    const std::size_t got = decompress(o, ask);
    this->block_offset += static_cast<std::streamoff>(ask);
    remaining -= static_cast<std::streamoff>(ask);
    if (got < ask && end) {
      this->block_offset += remaining;
      break;
    }
  }
  new_block_start = 0;
  new_block_offset = 0;
}

// Reads up to n bytes of a block's data into the input buffer at pos, keeping room for the 4
// look-ahead bytes after them. The buffer grows only as the bytes come, so that a length field
// alone never sizes it.
template <class R, class C>
std::size_t block_istreambuf<R, C>::get_data(std::streambuf* sb, std::size_t pos, std::size_t n) {
  codec::buffer& in = this->in;
  std::size_t got = 0;
  for (;;) {
    const std::size_t room = std::min(n - got, in.size - detail::length_size - (pos + got));
    const std::size_t k = detail::get(sb, in.buf + pos + got, room);
    got += k;
    if (got == n || k < room) return got;
    // Full, and the block goes on: a larger buffer, up to what the block needs, keeping the bytes.
    codec::buffer larger(std::min(in.size * 2, pos + n + detail::length_size));
    std::memcpy(larger.buf, in.buf, pos + got);
    std::swap(in.buf, larger.buf);
    std::swap(in.size, larger.size);
  }
}

// Reads the next block: framing under the mutex, then decompression without it.
template <class R, class C>
void block_istreambuf<R, C>::read_block() {
  using detail::get;
  using detail::length_size;
  using detail::lookahead_size;
  R& r = reader();
  unsigned char* la = reinterpret_cast<unsigned char*>(leftovers + 1);
  int& len = leftovers[0];
  codec::buffer& in = this->in;
  bool restart = false;
  bool missing = false;       // the block's data ended early
  bool restart_next = false;  // the next block starts a new stream
  std::size_t got_in = 0;
  std::size_t ahead = 0;
  // Input is left only when a position is applied, and then it belongs to the old place; the
  // input buffer may also be replaced below. A failure held is the old place's too.
  r.set_input(in.buf, 0);
  held_failure = false;
  {
    detail::mutex_hold hold(this->streambuf_mutex);
    std::streambuf* sb = this->_sb;
    if (block_size == -1) {
      if (new_block_start > 0) {
        sb->pubseekoff(new_block_start, std::ios_base::beg, std::ios_base::in);
        new_block_start = 0;
        len = 0;
        block_next = 0;
        end = false;
        cut = false;
        open = false;
      }
      got_in = get(sb, in.buf, buffer_size);
      hold.release();
      this->block_offset = 0;
      fed_ahead = 0;
      if (got_in == 0) {
        end = true;
        cut = cut || open;
        return;
      }
      open = true;
      r.set_input(in.buf, got_in);
      r.step();
      return;
    }

    // The underlying position, once asked, moves by the bytes taken: one query per block.
    std::streamoff here = -1;
    auto taken = [&here](std::size_t k) {
      if (here >= 0) here += static_cast<std::streamoff>(k);
      return k;
    };
    if (new_block_start > 0) {
      sb->pubseekoff(new_block_start, std::ios_base::beg, std::ios_base::in);
      this->block_start = new_block_start;
      new_block_start = 0;
      len = 0;
      block_next = 0;
      end = false;
      cut = false;
      open = false;
    } else {
      here = detail::tell(sb, std::ios_base::in);
      this->block_start = here - len;
    }
    restart = std::streamoff(this->block_start) != std::streamoff(block_next);
    // The stream before ended in this block's first bytes, given with the look-ahead: the rest
    // of the block is dropped and the next block starts a new stream.
    const bool drop = !restart && ended_ahead;
    ended_ahead = false;

    if (len < static_cast<int>(length_size)) {
      len += static_cast<int>(taken(get(sb, reinterpret_cast<char*>(la) + len, length_size - len)));
      if (len < static_cast<int>(length_size)) {
        // Between two blocks, or inside a length field: clean only where no stream goes on and
        // no block was cut short.
        end = true;
        cut = cut || open;
        return;
      }
    }

    if (la[0] != 0 && open && !restart) {
      // A stream that goes on meets no length field: the block before did not match its length.
      fail(R::data_error);
      return;
    }
    if (la[0] != 0) {
      // Unframed from here on: the held bytes and as many more as fill the input buffer.
      std::memcpy(in.buf, la, static_cast<std::size_t>(len));
      got_in = static_cast<std::size_t>(len) + taken(get(sb, in.buf + len, buffer_size - len));
      len = 0;
      block_size = -1;
    } else {
      const std::size_t n = detail::get_be32(la);
      block_size = static_cast<std::streamoff>(n);
      if (drop && n > ahead_used) {
        // The stream ended in this block's first bytes, before the block does.
        fail(R::data_error);
        return;
      }
      // The look-ahead holds up to 4 bytes after the length field; a block shorter than that
      // owns only its first n of them, the rest begin the next length field.
      const std::size_t held = static_cast<std::size_t>(len) - length_size;
      const std::size_t d = std::min(held, n);
      std::size_t pos = 0;
      if (restart) {
        std::memcpy(in.buf, la + length_size, d);
        pos = d;
      }
      const std::size_t got = taken(get_data(sb, pos, n - d));
      missing = got < n - d;
      if (missing) cut = true;
      pos += got;
      const std::size_t rest = held - d;
      std::memmove(la, la + length_size + d, rest);
      len = static_cast<int>(rest);

      len += static_cast<int>(taken(get(sb, reinterpret_cast<char*>(la) + len, lookahead_size - rest)));
      // An empty block where a stream starts starts nothing: the next block does.
      const bool empty_start = restart && n == 0;
      if (drop || empty_start) {
        pos = 0;
        restart_next = true;
      } else if (len > static_cast<int>(length_size) && la[0] == 0) {
        // Give the next block's first data bytes too, so a stream that carries on into it is
        // decoded across the seam.
        ahead = std::min<std::size_t>(len - length_size, detail::get_be32(la));
        std::memcpy(in.buf + pos, la + length_size, ahead);
        pos += ahead;
      }
      got_in = pos;
    }
    block_next = (here >= 0 ? here : detail::tell(sb, std::ios_base::in)) - len;
    if (restart_next) block_next = 0;
  }
  this->block_offset = 0;
  fed_ahead = ahead;
  if (got_in == 0) {
    // An empty block is no end of the data; missing bytes are.
    if (missing) end = true;
    return;
  }
  gathered = got_in;
  open = true;
  if (restart) {
    r.restart();
  } else {
    r.set_input(in.buf, got_in);
    r.step();
  }
}

}  // namespace codec

#endif
