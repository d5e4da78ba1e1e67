// codec::xdr::istream over arbitrary bytes: the first bytes pick the value types. Every value
// decoded is coded again and must decode to the same bits; a string is whole or empty.
#include <codec/xdr.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

template <class T>
void check_round_trip(const T& v) {
  std::stringbuf sb;
  codec::xdr::ostream(&sb) << v;
  T back{};
  codec::xdr::istream(&sb) >> back;
  if (std::memcmp(&back, &v, sizeof v) != 0 || sb.sgetc() != EOF) std::abort();
}

void check_round_trip(const std::string& v) {
  std::stringbuf sb;
  codec::xdr::ostream(&sb) << v;
  if (sb.str().size() != 4 + (v.size() + 3) / 4 * 4) std::abort();
  std::string back = "x";
  codec::xdr::istream(&sb) >> back;
  if (back != v || sb.sgetc() != EOF) std::abort();
}

template <class T>
void take(codec::xdr::istream& in) {
  T v{};
  in >> v;
  check_round_trip(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t ntypes = std::min<std::size_t>(data[0] % 16 + 1, size - 1);
  const uint8_t* types = data + 1;
  std::stringbuf sb(std::string(reinterpret_cast<const char*>(data + 1 + ntypes), size - 1 - ntypes));
  codec::xdr::istream in(&sb);
  for (int round = 0; round < 64 && sb.in_avail() > 0; ++round) {
    switch (types[round % ntypes] % 7) {
      case 0: take<uint32_t>(in); break;
      case 1: take<int32_t>(in); break;
      case 2: take<uint64_t>(in); break;
      case 3: take<int64_t>(in); break;
      case 4: take<float>(in); break;
      case 5: take<double>(in); break;
      default: {
        const std::streamsize before = sb.in_avail();
        std::string s = "previous";
        in >> s;
        // The string's bytes came from the data: never more than was left.
        if (static_cast<std::streamsize>(s.size()) > before) std::abort();
        check_round_trip(s);
      }
    }
  }
  return 0;
}
