#include "checksums.hpp"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CODEC_CHECKSUMS_X86 1
#endif

namespace codec {
namespace detail {

namespace {

constexpr uint32_t adler_base = 65521;

#ifdef CODEC_CHECKSUMS_X86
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

// Carry-less multiplication folds four 16-byte lanes forward by 64 bytes at a time, then into
// one lane, whose CRC (taken from zero, the start value folded into the first bytes) is the
// CRC of all bytes folded; the constants are x^(512+-32) and x^(128+-32) mod the polynomial,
// bit-reflected. zlib's crc32 takes the 16 folded bytes and the tail.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_pclmul(uint32_t crc, const unsigned char* p, std::size_t n) {
  const __m128i by4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, by4, load(p));
    x1 = fold(x1, by4, load(p + 16));
    x2 = fold(x2, by4, load(p + 32));
    x3 = fold(x3, by4, load(p + 48));
  }
  __m128i x = fold(fold(fold(x0, by1, x1), by1, x2), by1, x3);
  for (; n >= 16; p += 16, n -= 16) x = fold(x, by1, load(p));
  alignas(16) unsigned char folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
  const uLong c = ::crc32_z(0xFFFFFFFFul, folded, sizeof folded);
  return static_cast<uint32_t>(::crc32_z(c, p, n));
}

// Asked at the first use, which may come from another source's static initialisation.
bool have_avx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}

bool have_pclmul() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
  return has;
}
#endif

}  // namespace

uint32_t adler32(uint32_t adler, const unsigned char* p, std::size_t n) {
#ifdef CODEC_CHECKSUMS_X86
  if (have_avx2()) return adler32_avx2(adler, p, n);
#endif
  return static_cast<uint32_t>(::adler32_z(adler, p, n));
}

uint32_t crc32(uint32_t crc, const unsigned char* p, std::size_t n) {
#ifdef CODEC_CHECKSUMS_X86
  if (n >= 64 && have_pclmul()) return crc32_pclmul(crc, p, n);
#endif
  return static_cast<uint32_t>(::crc32_z(crc, p, n));
}

}  // namespace detail
}  // namespace codec
