#include "z_inflate.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CODEC_ADLER_AVX2 1
#endif

namespace codec {
namespace detail {

namespace {

constexpr uint32_t adler_base = 65521;

#ifdef CODEC_ADLER_AVX2
// 32 bytes at a time: with (a, b) at the start of a piece, b grows by 32 a and by the bytes
// weighed 32 down to 1, a by their sum. Up to 256 pieces go between reductions: the lanes stay
// below 2^32.
__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t adler, const unsigned char* p, std::size_t n) {
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    std::size_t pieces = n / 32;
    if (pieces > 256) pieces = 256;
    n -= pieces * 32;
    b += a * 32 * pieces;
    __m256i sums = zero, weighed = zero, before = zero;
    for (std::size_t k = 0; k < pieces; ++k, p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
      weighed = _mm256_add_epi32(weighed, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    weighed = _mm256_add_epi32(weighed, _mm256_slli_epi32(before, 5));
    alignas(32) uint32_t s[8], w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighed);
    for (int i = 0; i < 8; ++i) {
      a += s[i];
      b += w[i];
    }
    a %= adler_base;
    b %= adler_base;
  }
  for (; n > 0; --n) {
    a += *p++;
    b += a;
  }
  return static_cast<uint32_t>((b % adler_base) << 16 | (a % adler_base));
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

uint32_t adler32(uint32_t adler, const unsigned char* p, std::size_t n) {
#ifdef CODEC_ADLER_AVX2
  if (have_avx2) return adler32_avx2(adler, p, n);
#endif
  return static_cast<uint32_t>(::adler32_z(adler, p, n));
}

int z_inflater::init(z_stream* s) {
  at = header;
  have = 0;
  check = 1;
  return inflateInit2(s, -MAX_WBITS);
}

int z_inflater::reset(z_stream* s) {
  const int ret = inflateReset(s);
  if (ret != Z_OK) return ret;
  at = header;
  have = 0;
  check = 1;
  s->adler = 1;
  return Z_OK;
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
        check = uint32_t(held[0]) << 24 | uint32_t(held[1]) << 16 | uint32_t(held[2]) << 8 | held[3];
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
        at = (uint32_t(held[0]) << 24 | uint32_t(held[1]) << 16 | uint32_t(held[2]) << 8 | held[3]) == check
                 ? done
                 : bad;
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
