/*
 * Checks the XDR streams over in-memory string buffers, in both directions. Values are written
 * big-endian in units of four bytes, and a string is its four-byte length, its bytes and zeros up
 * to the next multiple of four. Encoded bytes are compared as hex text; decoding reads values back
 * in the order they were written and often ends by checking that the buffer is used up. Where the
 * input runs out, integers become all ones and strings become empty.
 */
#include <codec/xdr.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up non-negative, so both indexes stay within
  // 0 to 15; 0xFF gives 15 and 15, printed as FF.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

template <class T>
std::string encode(const T& v) {
  std::stringbuf sb;
  codec::xdr::ostream x(&sb);
  x << v;
  // The stream is still alive and was not flushed, so this relies on each insertion reaching the
  // buffer at once.
  return sb.str();
}

TEST(XdrEncode, Vectors) {
  EXPECT_EQ(hex(encode(uint32_t(0x01020304))), "01 02 03 04");
  EXPECT_EQ(hex(encode(int32_t(-1))), "FF FF FF FF");
  EXPECT_EQ(hex(encode(int32_t(std::numeric_limits<int32_t>::min()))), "80 00 00 00");
  EXPECT_EQ(hex(encode(uint64_t(0x0102030405060708ull))), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(hex(encode(int64_t(-2))), "FF FF FF FF FF FF FF FE");
  EXPECT_EQ(hex(encode(1.0f)), "3F 80 00 00");
  EXPECT_EQ(hex(encode(1.0)), "3F F0 00 00 00 00 00 00");
  EXPECT_EQ(hex(encode(std::string())), "00 00 00 00");
  EXPECT_EQ(hex(encode(std::string("abc"))), "00 00 00 03 61 62 63 00");
  EXPECT_EQ(hex(encode(std::string("abcd"))), "00 00 00 04 61 62 63 64");
  // The explicit count of 3 keeps the embedded zero byte, at which a plain literal would end.
  EXPECT_EQ(hex(encode(std::string("a\0b", 3))), "00 00 00 03 61 00 62 00");
  EXPECT_EQ(hex(encode(std::string("abcde"))), "00 00 00 05 61 62 63 64 65 00 00 00");
}

TEST(XdrEncode, Chains) {
  std::stringbuf sb;
  codec::xdr::ostream x(&sb);
  x << int32_t(1) << std::string("ab") << int64_t(-1);
  // The string takes 4 + 2 + 2 bytes, so the 64-bit value starts at offset 12: values are aligned
  // to four bytes, not to eight.
  EXPECT_EQ(hex(sb.str()), "00 00 00 01 00 00 00 02 61 62 00 00 FF FF FF FF FF FF FF FF");
}

TEST(XdrDecode, RoundTripsEveryType) {
  std::stringbuf sb;
  codec::xdr::ostream out(&sb);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  out << uint32_t(0xDEADBEEF) << int32_t(-123456) << uint64_t(0xFEDCBA9876543210ull) << int64_t(-2) << 3.25f
      << -1e300 << std::string("hello, world") << nan << std::string(std::string("\0\0\xff", 3));
  codec::xdr::istream in(&sb);
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  int64_t i64;
  float f, fn;
  double d;
  std::string s1, s2;
  in >> u32 >> i32 >> u64 >> i64 >> f >> d >> s1 >> fn >> s2;
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(i32, -123456);
  EXPECT_EQ(u64, 0xFEDCBA9876543210ull);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(f, 3.25f);
  EXPECT_EQ(d, -1e300);
  EXPECT_EQ(s1, "hello, world");
  // NaN compares unequal even to itself, so the value needs isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(fn));
  EXPECT_EQ(s2, std::string("\0\0\xff", 3));
  EXPECT_EQ(sb.sgetc(), EOF);
}

TEST(XdrDecode, DoubleOneFromItsBytes) {
  std::stringbuf sb(std::string("\x3F\xF0\0\0\0\0\0\0", 8));
  double d = 0;
  codec::xdr::istream(&sb) >> d;
  EXPECT_EQ(d, 1.0);
}

TEST(XdrDecode, EndOfDataSetsEveryBit) {
  for (const std::string& left : {std::string(), std::string("\x12", 1), std::string("\x12\x34", 2),
                                  std::string("\0\0\0", 3)}) {
    std::stringbuf sb(left);
    // Starting from 0 makes sure the ones come from the read; a partial value such as 12 34 leaves
    // no trace in the result.
    uint32_t v = 0;
    codec::xdr::istream(&sb) >> v;
    EXPECT_EQ(v, 0xFFFFFFFFu) << left.size();
    EXPECT_EQ(sb.sgetc(), EOF);  // the bytes that were there are consumed
  }
  std::stringbuf two(std::string("\x12\x34", 2));
  int32_t i = 0;
  codec::xdr::istream(&two) >> i;
  EXPECT_EQ(i, -1);
  // Five bytes are enough for the upper half of a 64-bit value but not for the lower one, and
  // still both halves become ones.
  std::stringbuf five(std::string("\1\2\3\4\5", 5));
  uint64_t u = 0;
  codec::xdr::istream(&five) >> u;
  EXPECT_EQ(u, ~uint64_t(0));
  std::stringbuf none;
  int64_t l = 0;
  codec::xdr::istream(&none) >> l;
  EXPECT_EQ(l, -1);
}

TEST(XdrDecode, StringsReplaceTheTargetAndConsumeTheirPad) {
  const std::pair<std::string, std::string> table[] = {
      {std::string("\0\0\0\0", 4), ""},
      {std::string("\0\0\0\3abc\0", 8), "abc"},
      {std::string("\0\0\0\3abc\x7f", 8), "abc"},  // pad bytes are not checked
      {std::string("\0\0\0\4abcd", 8), "abcd"},
      {std::string("\0\0\0\5abcde\1\2\3", 12), "abcde"},
  };
  for (const auto& [bytes, text] : table) {
    // The value 42 follows each string as a marker: taking too few or too many pad bytes would
    // shift the four bytes read into next.
    std::stringbuf sb(bytes + std::string("\0\0\0\x2a", 4));
    // Old contents show that even a length of 0 clears the target.
    std::string s = "previous contents";
    uint32_t next = 0;
    codec::xdr::istream(&sb) >> s >> next;
    EXPECT_EQ(s, text);
    EXPECT_EQ(next, 42u) << text;  // the next value starts after the pad
  }
}

TEST(XdrDecode, LongStringsAreReadWhole) {
  // 300001 is one more than a multiple of four, so three pad bytes follow the text.
  const std::string big(300001, 'q');
  std::stringbuf sb;
  codec::xdr::ostream(&sb) << big;
  std::string s;
  codec::xdr::istream(&sb) >> s;
  EXPECT_EQ(s, big);
  EXPECT_EQ(sb.sgetc(), EOF);
}

// A declared length beyond what the buffer holds is refused: the target is left empty, what was
// there is consumed, and the storage does not follow the declared length.
TEST(XdrDecode, TruncatedStringsLeaveTheTargetEmpty) {
  const std::string table[] = {
      std::string("\xff\xff\xff\xff", 4) + "only a few bytes",
      std::string("\x7f\xff\xff\xf0", 4) + std::string(70000, 'z'),
      std::string("\0\0\0\x10", 4) + "short",
      std::string("\0\0\0\3abc", 7),  // the pad is missing
      std::string("\0\0\0\2", 4),
      std::string("\0\0", 2),  // the length itself runs out: all ones
  };
  for (const std::string& bytes : table) {
    std::stringbuf sb(bytes);
    std::string s = "previous contents";
    codec::xdr::istream(&sb) >> s;
    EXPECT_TRUE(s.empty()) << bytes.size();
    // The first row declares 4294967295 bytes and the second 2147483632. Storage below 1 MiB shows
    // that neither was reserved up front, while it leaves room for the 70000 bytes that are really
    // there.
    EXPECT_LT(s.capacity(), 1u << 20);
    EXPECT_EQ(sb.sgetc(), EOF) << bytes.size();
  }
}

}  // namespace
