// Uses the installed stream library: XDR values through zlib and bzip2 block streams, and a
// CRC-32 digest.
#include <codec/bz.hpp>
#include <codec/digest.hpp>
#include <codec/xdr.hpp>
#include <codec/z.hpp>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>

// Configured for an older standard, a consumer of the targets still compiles as C++17.
static_assert(__cplusplus >= 201703L, "vorn::codec does not carry C++17");

namespace {

template <class Writer, class Reader>
bool round_trip() {
  std::stringbuf file;
  {
    Writer w(&file);
    codec::xdr::ostream x(&w);
    for (int32_t i = 0; i < 20000; ++i) x << i << std::string("record");
  }
  int left[100] = {0};
  Reader r(&file, left, sizeof left);
  codec::xdr::istream x(&r);
  for (int32_t i = 0; i < 20000; ++i) {
    int32_t v = 0;
    std::string s;
    x >> v >> s;
    if (v != i || s != "record") return false;
  }
  return r.sgetc() == EOF;
}

}  // namespace

int main() {
  codec::digest::crc32 crc;
  std::ostream os(&crc);
  os << "123456789" << std::flush;
  const bool ok = crc.digest() == 0xCBF43926u && round_trip<codec::z::ostreambuf, codec::z::istreambuf>() &&
                  round_trip<codec::bz::ostreambuf, codec::bz::istreambuf>();
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
