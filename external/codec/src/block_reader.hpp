// Block reading, positioning, underflow and xsgetn shared by the zlib and bzip2 readers; not
// installed. Reader supplies the codec: set_input, input_left, set_output, output_left, step()
// (one decompression step over the current input) and restart() (a new stream over the gathered
// input, then one step).
#ifndef CODEC_SRC_BLOCK_READER_HPP
#define CODEC_SRC_BLOCK_READER_HPP

#include "internal.hpp"

#include <codec/common.hpp>

#include <algorithm>
#include <cstring>
#include <ios>

namespace codec {
namespace detail {

// Block lengths are below 2^24: a length field whose first byte is not 0 starts unframed data.
constexpr std::size_t lookahead_size = 8;
constexpr std::size_t length_size = 4;
// Largest piece handed to the codec at once (its counters are 32-bit).
constexpr std::size_t codec_piece = std::size_t(1) << 30;

template <class Reader>
class block_reader {
 public:
  using int_type = std::streambuf::int_type;
  using traits = std::streambuf::traits_type;

  static std::streamoff offset(const Reader& r) {
    std::streamoff o = r.block_offset;
    if (r.counted != nullptr && r.gptr() > r.counted) o += r.gptr() - r.counted;
    return o;
  }

  // A position takes effect at the next take of any kind: the get area is cut short at the
  // current byte (its end is kept) so that single-byte takes reach underflow too.
  static void set_position(Reader& r, std::streamoff start, unsigned int offset) {
    r.new_block_start = start;
    r.new_block_offset = offset;
    if (!r.held_end) r.held_end = r.egptr();
    r.setg(r.eback(), r.gptr(), r.gptr());
  }

  static int_type underflow(Reader& r) {
    count_taken(r);
    apply_pending(r);
    // The position may lie among the bytes the get area still holds.
    if (r.gptr() < r.egptr()) return traits::to_int_type(*r.gptr());
    if (r.end) return traits::eof();
    const std::size_t produced = decompress(r, r.out.buf, r.out.size);
    r.setg(r.out.buf, r.out.buf, r.out.buf + produced);
    r.counted = r.out.buf;
    if (produced == 0) return traits::eof();
    return traits::to_int_type(r.out.buf[0]);
  }

  static std::streamsize xsgetn(Reader& r, char* buffer, std::streamsize n) {
    if (n <= 0) return n;
    count_taken(r);
    apply_pending(r);
    const std::streamsize k = std::min<std::streamsize>(n, r.egptr() - r.gptr());
    if (k > 0) {
      std::memcpy(buffer, r.gptr(), static_cast<std::size_t>(k));
      r.gbump(static_cast<int>(k));
      r.block_offset += k;
    }
    r.counted = r.gptr();
    if (k == n) return n;
    if (r.end) return -1;
    const std::size_t want = static_cast<std::size_t>(n - k);
    const std::size_t produced = decompress(r, buffer + k, want);
    if (produced != want) return -1;
    r.block_offset += static_cast<std::streamoff>(produced);
    return n;
  }

  // Reads the next block: framing under the mutex, then decompression without it.
  static void read_block(Reader& r) {
    unsigned char* la = reinterpret_cast<unsigned char*>(r.leftovers + 1);
    int& len = r.leftovers[0];
    bool restart = false;
    bool missing = false;       // the block's data ended early
    bool restart_next = false;  // the next block starts a new stream
    std::size_t gathered = 0;
    std::size_t fed_ahead = 0;
    // Input is left only when a position is applied, and then it belongs to the old place; the
    // input buffer may also be replaced below.
    r.set_input(r.in.buf, 0);
    {
      mutex_hold hold(r.streambuf_mutex);
      std::streambuf* sb = r._sb;
      if (r.block_size == -1) {
        if (r.new_block_start > 0) {
          sb->pubseekoff(r.new_block_start, std::ios_base::beg, std::ios_base::in);
          r.new_block_start = 0;
          len = 0;
          r.block_next = 0;
          r.end = false;
        }
        gathered = get(sb, r.in.buf, buffer_size);
        hold.release();
        r.block_offset = 0;
        r.fed_ahead = 0;
        if (gathered == 0) {
          r.end = true;
          return;
        }
        r.set_input(r.in.buf, gathered);
        r.step();
        return;
      }

      if (r.new_block_start > 0) {
        sb->pubseekoff(r.new_block_start, std::ios_base::beg, std::ios_base::in);
        r.block_start = r.new_block_start;
        r.new_block_start = 0;
        len = 0;
        r.block_next = 0;
        r.end = false;
      } else {
        r.block_start = tell(sb) - len;
      }
      restart = std::streamoff(r.block_start) != std::streamoff(r.block_next);
      // The stream before ended in this block's first bytes, given with the look-ahead: the
      // rest of the block is dropped and the next block starts a new stream.
      const bool drop = !restart && r.ended_ahead;
      r.ended_ahead = false;

      if (len < static_cast<int>(length_size)) {
        len += static_cast<int>(get(sb, reinterpret_cast<char*>(la) + len, length_size - len));
        if (len < static_cast<int>(length_size)) {
          r.end = true;
          return;
        }
      }

      if (la[0] != 0) {
        // Unframed from here on: the held bytes and as many more as fill the input buffer.
        std::memcpy(r.in.buf, la, static_cast<std::size_t>(len));
        gathered = static_cast<std::size_t>(len) + get(sb, r.in.buf + len, buffer_size - len);
        len = 0;
        r.block_size = -1;
      } else {
        const std::size_t n = get_be32(la);
        r.block_size = static_cast<std::streamoff>(n);
        // The look-ahead holds up to 4 bytes after the length field; a block shorter than that
        // owns only its first n of them, the rest begin the next length field.
        const std::size_t held = static_cast<std::size_t>(len) - length_size;
        const std::size_t d = std::min(held, n);
        if (r.in.size < n + length_size) r.in.resize(n + length_size);
        std::size_t pos = 0;
        if (restart) {
          std::memcpy(r.in.buf, la + length_size, d);
          pos = d;
        }
        const std::size_t got = get(sb, r.in.buf + pos, n - d);
        missing = got < n - d;
        pos += got;
        const std::size_t rest = held - d;
        std::memmove(la, la + length_size + d, rest);
        len = static_cast<int>(rest);

        len += static_cast<int>(get(sb, reinterpret_cast<char*>(la) + len, lookahead_size - rest));
        // An empty block where a stream starts starts nothing: the next block does.
        const bool empty_start = restart && n == 0;
        if (drop || empty_start) {
          pos = 0;
          restart_next = true;
        } else if (len > static_cast<int>(length_size) && la[0] == 0) {
          // Give the next block's first data bytes too, so a stream that carries on into it is
          // decoded across the seam.
          fed_ahead = std::min<std::size_t>(len - length_size, get_be32(la));
          std::memcpy(r.in.buf + pos, la + length_size, fed_ahead);
          pos += fed_ahead;
        }
        gathered = pos;
      }
      r.block_next = tell(sb) - len;
      if (restart_next) r.block_next = 0;
    }
    r.block_offset = 0;
    r.fed_ahead = fed_ahead;
    if (gathered == 0) {
      // An empty block is no end of the data; missing bytes are.
      if (missing) r.end = true;
      return;
    }
    r.gathered = gathered;
    if (restart) {
      r.restart();
    } else {
      r.set_input(r.in.buf, gathered);
      r.step();
    }
  }

  // Called by the codec when the stream of the current input has ended: the input left is
  // dropped. If the stream took some of the next block's bytes given with the look-ahead, that
  // block belongs to it; else the next block starts a new stream.
  static void stream_ended(Reader& r) {
    if (r.fed_ahead > r.input_left()) r.ended_ahead = true;
    else r.block_next = 0;
    r.set_input(r.in.buf, 0);
  }

 private:
  // Bytes taken one at a time through the get area count toward block_offset.
  static void count_taken(Reader& r) {
    if (r.counted != nullptr && r.gptr() > r.counted) r.block_offset += r.gptr() - r.counted;
    r.counted = r.gptr();
  }

  static std::streamoff tell(std::streambuf* sb) {
    return std::streamoff(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
  }

  static std::size_t get(std::streambuf* sb, char* p, std::size_t n) {
    if (n == 0) return 0;
    const std::streamsize got = sb->sgetn(p, static_cast<std::streamsize>(n));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  // Decompresses up to n bytes to dst: the input left from the last block first, then further
  // blocks until dst is full or the data ends. Returns the bytes produced.
  static std::size_t decompress(Reader& r, char* dst, std::size_t n) {
    std::size_t produced = 0;
    while (produced < n) {
      const std::size_t piece = std::min(n - produced, codec_piece);
      r.set_output(dst + produced, piece);
      if (r.input_left() > 0) r.step();
      while (r.output_left() > 0 && !r.end) read_block(r);
      produced += piece - r.output_left();
      if (r.output_left() > 0) break;
    }
    return produced;
  }

  static void apply_pending(Reader& r) {
    if (r.held_end) {
      r.setg(r.eback(), r.gptr(), r.held_end);
      r.held_end = nullptr;
    }
    if (!(r.new_block_start > 0 || r.new_block_offset != 0)) return;
    const std::streamoff target = r.new_block_offset;
    if (r.new_block_start == std::streamoff(r.block_start) && target >= r.block_offset && r.block_size != 0) {
      {
        const std::streamoff skip = std::min<std::streamoff>(r.egptr() - r.gptr(), target - r.block_offset);
        r.gbump(static_cast<int>(skip));
        r.block_offset += skip;
        r.counted = r.gptr();
      }
    } else {
      r.set_output(r.out.buf, 0);
      read_block(r);
      r.setg(r.out.buf, r.out.buf, r.out.buf);
      r.counted = r.out.buf;
      r.block_offset = 0;
    }
    std::streamoff remaining = target - r.block_offset;
    if (remaining > 0) {
      // The get area is used up; what is skipped goes through the output buffer.
      r.setg(r.out.buf, r.out.buf, r.out.buf);
      r.counted = r.out.buf;
    }
    while (remaining > 0) {
      const std::size_t ask = static_cast<std::size_t>(std::min<std::streamoff>(remaining, r.out.size));
      const std::size_t got = decompress(r, r.out.buf, ask);
      r.block_offset += static_cast<std::streamoff>(ask);
      remaining -= static_cast<std::streamoff>(ask);
      if (got < ask && r.end) {
        r.block_offset += remaining;
        break;
      }
    }
    r.new_block_start = 0;
    r.new_block_offset = 0;
  }
};

}  // namespace detail
}  // namespace codec

#endif
