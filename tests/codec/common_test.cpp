/*
 * Checks the pieces that the zlib and bzip2 stream buffers share or mirror: the growable byte
 * buffer, the tables that turn library return codes into text, and the exception classes. No data
 * is compressed here and the exceptions get a null stream, so each test stands alone. The tests
 * meet in the message format: a code becomes a text through error_str, the exception stores it,
 * and what() puts the module name of the thrown class before it.
 */
#include <codec/bz.hpp>
#include <codec/common.hpp>
#include <codec/z.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The argument of grow is a factor on the current size, not a byte count: 4 bytes grown by 2 give
// 8. A factor of 0 leaves size and contents as they were.
TEST(Buffer, GrowKeepsContentsAndMultipliesSize) {
  codec::buffer b(4);
  std::memcpy(b.buf, "\1\2\3\4", 4);
  b.grow(0);
  EXPECT_EQ(b.size, 4u);
  EXPECT_EQ(std::memcmp(b.buf, "\1\2\3\4", 4), 0);
  b.grow(2);
  ASSERT_EQ(b.size, 8u);
  EXPECT_EQ(std::memcmp(b.buf, "\1\2\3\4", 4), 0);
}

// Unlike grow, resize takes the new size in bytes and may shrink the buffer; nothing is expected
// of the old contents.
TEST(Buffer, ResizeReplacesStorage) {
  codec::buffer b(16);
  b.resize(16);
  EXPECT_EQ(b.size, 16u);
  b.resize(3);
  EXPECT_EQ(b.size, 3u);
  b.buf[2] = 'x';  // the new storage is usable (ASan checks the bounds)
}

// Positive codes 1 and 2 have texts of their own, although zlib does not count them as errors. 0,
// -1 (Z_ERRNO) and codes outside the table's range fall back to "unknown error".
TEST(ErrorStr, ZlibTable) {
  const std::pair<int, const char*> table[] = {
      {2, "need dictionary"},       {1, "stream end"},    {0, "unknown error"},
      {-1, "unknown error"},        {-2, "stream error"}, {-3, "invalid or incomplete data"},
      {-4, "out of memory"},        {-5, "buffer error"}, {-6, "zlib version mismatch"},
      {-7, "unknown error"},        {-8, "unknown error"}, {-9, "unknown error"},
      {3, "unknown error"},         {-100, "unknown error"},
  };
  for (const auto& [code, text] : table) EXPECT_STREQ(codec::z::error_str(code), text) << code;
}

TEST(ErrorStr, BzlibTable) {
  // Only -1 to -9 have their own text; the non-negative codes and -10, the first one past the end,
  // take the fallback.
  const std::pair<int, const char*> table[] = {
      {2, "unknown error"},
      {1, "unknown error"},
      {0, "unknown error"},
      {-1, "bad sequence (this means codec is buggy)"},
      {-2, "invalid parameter, possibly invalid compression level"},
      {-3, "out of memory"},
      {-4, "invalid or incomplete data (crc failed)"},
      {-5, "magic bytes not found in stream"},
      {-6, "io error"},
      {-7, "premature end of data"},
      {-8, "output buffer full"},
      {-9, "bzlib badly configured (bad sizes of int32 (4), int16 (2) or char (1), check and recompile)"},
      {-10, "unknown error"},
      {4, "unknown error"},
  };
  for (const auto& [code, text] : table) EXPECT_STREQ(codec::bz::error_str(code), text) << code;
}

TEST(Errors, ModuleAndWhatNameTheMostDerivedClass) {
  const codec::fatal_error fatal("x");
  const codec::z::general_error zg("x");
  const codec::z::compress_error zc(nullptr, "x");
  const codec::z::decompress_error zd(nullptr, "x");
  const codec::bz::general_error bg("x");
  const codec::bz::compress_error bc(nullptr, "x");
  const codec::bz::decompress_error bd(nullptr, "x");
  // The pointers are to the common base, so module() and what() must find the name through the
  // object's dynamic type.
  const std::pair<const codec::fatal_error*, const char*> table[] = {
      {&fatal, "codec"},
      {&zg, "codec::zlib"},
      {&zc, "codec::zlib::compress"},
      {&zd, "codec::zlib::decompress"},
      {&bg, "codec::bzlib"},
      {&bc, "codec::bzlib::compress"},
      {&bd, "codec::bzlib::decompress"},
  };
  for (const auto& [e, module] : table) {
    EXPECT_EQ(e->module(), module);
    EXPECT_EQ(std::string(e->what()), std::string(module) + ":: x");
  }
}

TEST(Errors, TextsOfTheDefaultConstructorsAndRaisedCodes) {
  EXPECT_STREQ(codec::z::compress_error(nullptr).what(), "codec::zlib::compress:: generic error in zlib stream");
  EXPECT_STREQ(codec::z::decompress_error(nullptr).what(), "codec::zlib::decompress:: generic error in zlib stream");
  EXPECT_STREQ(codec::bz::compress_error(nullptr).what(), "codec::bzlib::compress:: generic error in bzlib stream");
  EXPECT_STREQ(codec::bz::decompress_error(nullptr).what(),
               "codec::bzlib::decompress:: generic error in bzlib stream");
  EXPECT_STREQ(codec::bz::general_error("generic error in bzlib stream").what(),
               "codec::bzlib:: generic error in bzlib stream");
  // This is the path of a raised code: -3 becomes its text, and the exception adds the module in
  // front.
  EXPECT_STREQ(codec::z::decompress_error(nullptr, codec::z::error_str(-3)).what(),
               "codec::zlib::decompress:: invalid or incomplete data");
  EXPECT_STREQ(codec::z::decompress_error(nullptr, codec::z::error_str(0)).what(),
               "codec::zlib::decompress:: unknown error");
}

TEST(Errors, WhatIsStableAndSurvivesCopiesAndCatchByBase) {
  try {
    throw codec::z::decompress_error(nullptr, "stream error");
  } catch (const std::exception& e) {
    const char* first = e.what();
    // The copy keeps the characters of the first call, so a later call that rewrote the same
    // storage would show up as a difference.
    const std::string copy = first;
    EXPECT_EQ(copy, "codec::zlib::decompress:: stream error");
    EXPECT_EQ(e.what(), first);  // same storage, same text
    EXPECT_EQ(copy, e.what());
  }
  const codec::bz::compress_error original(nullptr, "io error");
  const codec::bz::compress_error copy(original);
  EXPECT_STREQ(copy.what(), "codec::bzlib::compress:: io error");
  const codec::fatal_error& base = copy;
  // text() gives the bare message, without the module prefix that what() adds.
  EXPECT_EQ(base.text(), "io error");
  // The text is ours, without the suffix that the standard library adds to ios_base::failure.
  EXPECT_EQ(std::string(base.what()).find("iostream"), std::string::npos);
}

}  // namespace
