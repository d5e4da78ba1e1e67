#include "z_inflate.hpp"

#include "checksums.hpp"

namespace codec {
namespace detail {

void z_inflater::begin() {
  at = header;
  have = 0;
  check = 1;
}

int z_inflater::init(z_stream* s) {
  begin();
  return inflateInit2(s, -MAX_WBITS);
}

int z_inflater::reset(z_stream* s) {
  const int ret = inflateReset(s);
  if (ret != Z_OK) return ret;
  begin();
  s->adler = 1;
  return Z_OK;
}

uint32_t z_inflater::held_word() const {
  return uint32_t(held[0]) << 24 | uint32_t(held[1]) << 16 | uint32_t(held[2]) << 8 | held[3];
}

bool z_inflater::gather(z_stream* s, unsigned int want, uInt& taken) {
  while (have < want && s->avail_in > 0) {
    held[have++] = *s->next_in++;
    --s->avail_in;
    ++taken;
  }
  return have == want;
}

// zlib's inflate takes the header and the check through its bit buffer a byte at a time as it
// needs them, as gather does, and decides Z_OK against Z_BUF_ERROR on the whole call.
int z_inflater::inflate(z_stream* s, int flush) {
  if (s->next_out == Z_NULL || (s->next_in == Z_NULL && s->avail_in != 0)) return Z_STREAM_ERROR;
  const uInt in_before = s->avail_in, out_before = s->avail_out;
  uInt taken = 0;  // header and check bytes: the raw decoder counts only its own
  int ret = Z_OK;
  for (bool more = true; more;) {
    switch (at) {
      case header: {
        if (!gather(s, 2, taken)) {
          more = false;
          break;
        }
        have = 0;
        const unsigned int cmf = held[0], flg = held[1];
        if (((cmf << 8) + flg) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) + 8 > MAX_WBITS) {
          at = bad;
          break;
        }
        check = 1;
        at = (flg & 0x20) ? dictionary_id : body;
        break;
      }
      case dictionary_id:
        if (!gather(s, 4, taken)) {
          more = false;
          break;
        }
        have = 0;
        check = held_word();
        s->adler = check;
        at = need_dictionary;
        // zlib counts none of this call's bytes in total_in.
        return Z_NEED_DICT;
      case need_dictionary:
        return Z_NEED_DICT;
      case body: {
        Bytef* const out = s->next_out;
        const int raw = ::inflate(s, flush);
        const std::size_t produced = static_cast<std::size_t>(s->next_out - out);
        if (produced > 0) check = adler32(check, out, produced);
        if (raw == Z_STREAM_END) {
          at = trailer;
        } else {
          if (raw != Z_OK && raw != Z_BUF_ERROR) ret = raw;
          more = false;
        }
        break;
      }
      case trailer:
        if (!gather(s, 4, taken)) {
          more = false;
          break;
        }
        have = 0;
        at = held_word() == check ? done : bad;
        break;
      case done:
        ret = Z_STREAM_END;
        more = false;
        break;
      case bad:
        ret = Z_DATA_ERROR;
        more = false;
        break;
    }
  }
  s->total_in += taken;
  s->adler = check;
  if (((s->avail_in == in_before && s->avail_out == out_before) || flush == Z_FINISH) && ret == Z_OK)
    ret = Z_BUF_ERROR;
  return ret;
}

}  // namespace detail
}  // namespace codec
