/*
 * Writes and reads XDR values directly on a stream buffer. Integers go most significant byte
 * first, floats and doubles as their bit patterns through the same helpers, and strings as a
 * 32-bit length, the bytes, then zeros up to a multiple of four. Reading mirrors this order, and a
 * string that is cut off comes out empty.
 */
#include <codec/xdr.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace codec {
namespace xdr {

namespace {

// Largest piece of a string read at once: its storage grows only with bytes actually delivered.
constexpr std::size_t string_chunk = 65536;

const char zero_pad[4] = {0, 0, 0, 0};

inline void put32(std::streambuf* sb, uint32_t v) {
  sb->sputc(static_cast<char>(v >> 24));
  sb->sputc(static_cast<char>(v >> 16));
  sb->sputc(static_cast<char>(v >> 8));
  sb->sputc(static_cast<char>(v));
}

inline void put64(std::streambuf* sb, uint64_t v) {
  put32(sb, static_cast<uint32_t>(v >> 32));
  put32(sb, static_cast<uint32_t>(v));
}

// A missing byte arrives as EOF (-1), which sets every bit when or-ed in.
inline uint32_t get32(std::streambuf* sb) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint32_t>(sb->sbumpc());
  return v;
}

inline uint64_t get64(std::streambuf* sb) {
  uint64_t v = 0;
  // EOF widens to 64 set bits, so a cut-off value reads as all ones; a real byte, 0 to 255, fills
  // just the low 8 bits.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint64_t>(static_cast<int64_t>(sb->sbumpc()));
  return v;
}

}  // namespace

ostream& ostream::operator<<(uint32_t v) {
  put32(_sb, v);
  return *this;
}

ostream& ostream::operator<<(int32_t v) {
  put32(_sb, static_cast<uint32_t>(v));
  return *this;
}

ostream& ostream::operator<<(uint64_t v) {
  put64(_sb, v);
  return *this;
}

ostream& ostream::operator<<(int64_t v) {
  put64(_sb, static_cast<uint64_t>(v));
  return *this;
}

ostream& ostream::operator<<(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put32(_sb, bits);
  return *this;
}

ostream& ostream::operator<<(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put64(_sb, bits);
  return *this;
}

ostream& ostream::operator<<(const std::string& s) {
  // The length must fit its 32-bit field; thrown before anything is written.
  if (s.size() > 0xFFFFFFFFu) throw std::length_error("codec::xdr::ostream: string longer than 4294967295 bytes");
  put32(_sb, static_cast<uint32_t>(s.size()));
  _sb->sputn(s.data(), static_cast<std::streamsize>(s.size()));
  // 5 bytes need (4 - 1) % 4 = 3 zeros; for 8 the outer % 4 turns 4 into 0 and nothing is added.
  if (std::size_t pad = (4 - s.size() % 4) % 4) _sb->sputn(zero_pad, static_cast<std::streamsize>(pad));
  return *this;
}

istream& istream::operator>>(uint32_t& v) {
  v = get32(_sb);
  return *this;
}

istream& istream::operator>>(int32_t& v) {
  v = static_cast<int32_t>(get32(_sb));
  return *this;
}

istream& istream::operator>>(uint64_t& v) {
  v = get64(_sb);
  return *this;
}

istream& istream::operator>>(int64_t& v) {
  v = static_cast<int64_t>(get64(_sb));
  return *this;
}

istream& istream::operator>>(float& v) {
  uint32_t bits = get32(_sb);
  std::memcpy(&v, &bits, sizeof v);
  return *this;
}

istream& istream::operator>>(double& v) {
  uint64_t bits = get64(_sb);
  std::memcpy(&v, &bits, sizeof v);
  return *this;
}

istream& istream::operator>>(std::string& s) {
  // A cut-off length reads as 4294967295; the first chunk then falls short and s is left empty.
  const uint32_t n = get32(_sb);
  s.clear();
  try {
    std::size_t have = 0;
    while (have < n) {
      // A length of 70000 is read as 65536 and then 4464 bytes.
      const std::size_t chunk = std::min<std::size_t>(n - have, string_chunk);
      s.resize(have + chunk);
      const std::streamsize got = _sb->sgetn(&s[have], static_cast<std::streamsize>(chunk));
      if (got != static_cast<std::streamsize>(chunk)) {
        s.clear();
        return *this;
      }
      have += chunk;
    }
    char pad[4];
    const std::streamsize padlen = (4 - n % 4) % 4;
    // The padding is consumed so that the next value starts in the right place; if it is missing,
    // the string counts as cut off.
    if (padlen > 0 && _sb->sgetn(pad, padlen) != padlen) s.clear();
  } catch (...) {
    // Leaves no half-read string behind when growing s or reading throws.
    s.clear();
    throw;
  }
  return *this;
}

}  // namespace xdr
}  // namespace codec
