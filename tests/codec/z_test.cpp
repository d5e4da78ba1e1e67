// What only the zlib block streams do: streams cut for the framing, levels, the supplied header.
#include <codec/z.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;

using reader = file_reader<codec::z::istreambuf>;

// ---- writer

TEST(ZWriter, ARunLargerThanTheOutputBufferStillMakesOneBlock) {
  // Random bytes hardly compress, so the finished stream is larger than the output buffer too.
  const std::string data = random_bytes(codec::out_buffer_size + 100000, 5);
  std::stringbuf sb;
  { codec::z::ostreambuf(&sb).sputn(data.data(), static_cast<std::streamsize>(data.size())); }
  // The temporary writer has been destroyed by now, which finished its stream; nothing else
  // flushes it.
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_GT(blocks[0].len, codec::out_buffer_size);
  EXPECT_EQ(zlib_inflate(sb.str().substr(4)), data);
}

// A finished stream of 2^24 bytes or more would read as unframed data: it goes out as a start
// block and continuation blocks that a reader holding 4,096,000 bytes can take.
TEST(ZWriter, StreamsOf16MBOrMoreAreCutIntoContinuationBlocks) {
  // Incompressible data a little over 2^24 bytes long keeps the compressed stream above the limit
  // as well.
  const std::string data = random_bytes((std::size_t(1) << 24) + 50000, 6);
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    codec::z::ostreambuf w(&sb);
    w.sputn(data.data(), static_cast<std::streamsize>(data.size()));
    // Asked while the writer is still open: the next block starts where the output so far ends,
    // the prefix included.
    EXPECT_EQ(w.get_block_start(), static_cast<std::streamoff>(sb.str().size()));
  }
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, prefix.size());
  // Four blocks of 4,096,000 bytes hold 16,384,000, less than 2^24 = 16,777,216, so at least five
  // are needed.
  ASSERT_GE(blocks.size(), 5u);
  std::string joined;
  EXPECT_GT(blocks.back().len, 4u);
  for (const auto& b : blocks) {
    EXPECT_GE(b.len, 4u);
    EXPECT_LE(b.len + 4, codec::buffer_size);
    joined += file.substr(b.pos + 4, b.len);
  }
  EXPECT_EQ(blocks.back().pos + 4 + blocks.back().len, file.size());
  EXPECT_GE(joined.size(), std::size_t(1) << 24);
  // Without their four-byte lengths the pieces join into one zlib stream, with a single header at
  // its start.
  EXPECT_EQ(joined.substr(0, 2), "\x78\x9c");
  EXPECT_EQ(zlib_inflate(joined), data);
  reader r(file);
  EXPECT_EQ(r.read_exact(data.size(), 1 << 20), data);
}

TEST(ZWriter, LevelsOutsideMinus1And1To9AreRefused) {
  // Level 0, which zlib itself takes as storing without compression, is refused here; -1 is zlib's
  // default level.
  for (int level : {0, 10, -2, 100}) {
    std::stringbuf sb;
    try {
      codec::z::ostreambuf w(&sb, level);
      ADD_FAILURE() << level;
    } catch (const std::domain_error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid compression level " + std::to_string(level));
    }
  }
  for (int level : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    std::stringbuf sb;
    EXPECT_NO_THROW(codec::z::ostreambuf(&sb, level)) << level;
  }
}

// ---- reader

TEST(ZReader, AStreamAtAnotherLevelFailsBehindTheSuppliedHeader) {
  const std::string file = prefix + frame({zlib_compress(record_like(5000, 11), 9)});
  // Level 9 writes 78 DA where the default level writes 78 9C. The reader does not take it for a
  // header, so these two bytes are decoded as data behind the supplied one and end in -3, zlib's
  // Z_DATA_ERROR.
  ASSERT_EQ(file.substr(prefix.size() + 4, 2), "\x78\xda");
  reader r(file);
  // The reader reports the failure on standard output as well as by the exception, so the capture
  // has to start before the read.
  testing::internal::CaptureStdout();
  try {
    r.read_all(100);
    ADD_FAILURE();
  } catch (const codec::z::decompress_error& e) {
    EXPECT_STREQ(e.what(), "codec::zlib::decompress:: invalid or incomplete data");
    EXPECT_EQ(e.stream, r.buf.get());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "z input stream crapping out, cret is -3\n");
}

TEST(ZReader, ABlockWithoutZlibHeaderGetsOneSupplied) {
  const std::string data = record_like(3000, 12);
  const std::string z = zlib_compress(data);
  // Only the two header bytes are cut off; the checksum at the end stays. The second block keeps
  // its header, so one reader meets both forms in turn.
  reader r(prefix + frame({z.substr(2), zlib_compress("tail")}));
  EXPECT_EQ(r.read_all(1), data + "tail");
}

TEST(ZReader, ABlockLargerThanTheInputBufferIsTakenWhole) {
  const std::string data = random_bytes(codec::buffer_size + 20000, 15);
  const std::string z = zlib_compress(data);
  // Makes sure the block, with its four-byte length, really exceeds the input buffer; otherwise
  // the test would show nothing.
  ASSERT_GT(z.size() + 4, codec::buffer_size);
  reader r(prefix + frame({z, zlib_compress("after")}));
  EXPECT_EQ(r.read_exact(data.size() + 5, 1 << 16), data + "after");
}

}  // namespace
