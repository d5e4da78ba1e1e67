// What only the bzip2 block streams do: thresholds by level, streams across blocks, and finding
// the block magic again inside a stream.
#include <codec/bz.hpp>

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;
using reader = file_reader<codec::bz::istreambuf>;

std::string bz_decompress(const std::string& z, std::size_t size) {
  std::string out(size + 1, '\0');
  unsigned int n = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(&out[0], &n, const_cast<char*>(z.data()), static_cast<unsigned int>(z.size()), 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

// ---- writer

TEST(BzWriter, TheThresholdFollowsTheLevel) {
  std::stringbuf sb;
  codec::bz::ostreambuf w(&sb, 1);
  const std::string run = record_like(100001, 2);
  w.sputn(run.data(), 100000);
  EXPECT_TRUE(sb.str().empty());
  w.sputn(run.data(), 1);
  EXPECT_EQ(parse_blocks(sb.str(), 0).size(), 1u);
  EXPECT_EQ(sb.str().substr(4, 4), "BZh1");
}

TEST(BzWriter, LevelsThatLibbzip2RefusesRaiseCompressError) {
  for (int level : {0, 10}) {
    std::stringbuf sb;
    try {
      codec::bz::ostreambuf w(&sb, level);
      ADD_FAILURE() << level;
    } catch (const codec::bz::compress_error& e) {
      EXPECT_STREQ(e.what(), "codec::bzlib::compress:: invalid parameter, possibly invalid compression level");
    }
  }
}

// A stream longer than the output buffer goes out in blocks of exactly its size and the rest.
TEST(BzWriter, LongStreamsAreSplitIntoOutputBufferSizedBlocks) {
  const std::string data = random_bytes(codec::out_buffer_size + 60000, 3);
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    codec::bz::ostreambuf w(&sb, 1);
    w.sputn(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(w.get_block_offset(), 0);
    w.sputn("and a second stream", 19);
  }
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, prefix.size());
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].len, codec::out_buffer_size);
  EXPECT_LT(blocks[1].len, codec::out_buffer_size);
  EXPECT_EQ(bz_decompress(file.substr(blocks[0].pos + 4, blocks[0].len) + file.substr(blocks[1].pos + 4, blocks[1].len),
                          data.size()),
            data);
  reader r(file);
  EXPECT_TRUE(r.read_exact(data.size() + 19, 1 << 20) == data + "and a second stream");
}

// A stream longer than the output buffer writes its first blocks while it still takes bytes in. A
// write that fails there loses that stream, with the bytes that waited in the put area, and the
// writer goes on with a new one instead of feeding them again into the old one.
TEST(BzWriter, AFailedWriteInsideALongStreamLosesThatStreamOnly) {
  probe_buf sb;
  sb.write_limit = 10;
  codec::bz::ostreambuf w(&sb, 1);
  for (char c : std::string("waiting")) w.sputc(c);
  const std::string data = random_bytes(codec::out_buffer_size + 60000, 13);
  EXPECT_THROW(w.sputn(data.data(), static_cast<std::streamsize>(data.size())), codec::bz::compress_error);
  EXPECT_EQ(w.get_block_offset(), 0);
  sb.write_limit = std::string::npos;
  w.sputn("after", 5);
  EXPECT_EQ(w.pubsync(), 0);
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, 10);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].pos + 4 + blocks[0].len, file.size());
  EXPECT_EQ(bz_inflate(file.substr(14)), "after");
}

// ---- reader

// Streams written at any level follow each other (their starts need no resynchronisation).
TEST(BzReader, StreamsOfEveryLevelReadInSequence) {
  const std::string data = record_like(20000, 6);
  for (int level : {1, 5, 9}) {
    reader r(write_file<bzip2_codec>(data, 5000, 5000, level));
    EXPECT_TRUE(r.read_exact(data.size(), 999) == data) << level;
  }
}

TEST(BzReader, ADecodingFailurePrintsTheCodeAndRaises) {
  std::string z = bz_compress(record_like(5000, 7), 9);
  z[10] = static_cast<char>(z[10] ^ 1);  // the stored block CRC
  reader r(prefix + frame({z, bz_compress("next", 9)}));
  testing::internal::CaptureStdout();
  try {
    r.read_all(100);
    ADD_FAILURE();
  } catch (const codec::bz::decompress_error& e) {
    EXPECT_STREQ(e.what(), "codec::bzlib::decompress:: invalid or incomplete data (crc failed)");
    EXPECT_EQ(e.stream, r.buf.get());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bz2 input stream crapping out, cret is -4\n");
}

TEST(BzReader, ABlockWithoutBlockMagicRaises) {
  test_mutex m;
  // A block that starts a stream (after a restart) but holds no block magic in its first bytes.
  reader r(prefix + frame({bz_compress("first", 9), std::string(64, 'x')}));
  r.buf->set_streambuf_mutex(&m.m);
  try {
    r.read_all(1);
    ADD_FAILURE();
  } catch (const codec::bz::decompress_error& e) {
    EXPECT_STREQ(e.what(), "codec::bzlib::decompress:: magic bytes not found in stream");
  }
  EXPECT_TRUE(m.free());
  EXPECT_EQ(r.buf->get_streambuf_mutex(), &m.m);
}

// Bit strings for building streams whose block magic sits at a chosen alignment.
std::vector<bool> bits_of(const std::string& s) {
  std::vector<bool> b;
  for (unsigned char c : s)
    for (int i = 7; i >= 0; --i) b.push_back((c >> i) & 1);
  return b;
}

std::string bytes_of(const std::vector<bool>& b) {
  std::string s((b.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i]) s[i / 8] = static_cast<char>(s[i / 8] | (0x80 >> (i % 8)));
  return s;
}

// The bits of a stream's blocks, from its first block magic through the combined CRC.
std::vector<bool> block_bits(const std::string& stream) {
  const std::vector<bool> b = bits_of(stream);
  std::vector<bool> eos;
  for (int i = 47; i >= 0; --i) eos.push_back((0x177245385090ull >> i) & 1);
  const auto at = std::search(b.rbegin(), b.rend(), eos.rbegin(), eos.rend()).base();
  return std::vector<bool>(b.begin() + 32, at + 32);
}

// A block whose data begins inside a stream: m - 1 bytes and r bits of the stream before, then a
// bzip2 block at bit alignment r. The reader finds the magic and decodes from that block on.
TEST(BzReader, ResynchronisesAtEveryBitAlignment) {
  const std::string data = record_like(3000, 8);
  const std::vector<bool> blk = block_bits(bz_compress(data, 9));
  const std::string next = bz_compress("next stream", 9);
  std::vector<std::string> all = {bz_compress("start", 9)};
  std::string expected = "start";
  for (int r = 0; r < 8; ++r) {
    for (int m = 1; m <= 9; ++m) {
      std::vector<bool> bits;
      for (int i = 0; i < (m - 1) * 8 + r; ++i) bits.push_back(i % 3 == 0);
      bits.insert(bits.end(), blk.begin(), blk.end());
      const std::string inside = bytes_of(bits);
      if (m == 9) {
        // Nothing follows: the combined CRC, which misses the blocks before, ends the data.
        reader rd(prefix + frame({bz_compress("start", 9), inside}));
        EXPECT_TRUE(rd.read_exact(5 + data.size(), 1000) == "start" + data) << r;
      }
      // The next stream's "BZh9" came in with the look-ahead: the mismatch ends the stream.
      all.push_back(inside);
      all.push_back(next);
      expected += data + "next stream";
    }
  }
  reader rd(prefix + frame(all));
  EXPECT_TRUE(rd.read_exact(expected.size(), 1) == expected);

  // With no look-ahead to show it (an empty block follows), the mismatch ends the stream alone:
  // the data goes on after it.
  std::vector<bool> bits(7, true);
  bits.insert(bits.end(), blk.begin(), blk.end());
  reader after_empty(prefix + frame({bz_compress("start", 9), bytes_of(bits), "", next}));
  EXPECT_TRUE(after_empty.read_exact(5 + data.size() + 11, 1000) == "start" + data + "next stream");
}

TEST(BzReader, APositionedStreamStartNeedsNoResynchronisation) {
  const std::string a = record_like(20000, 9), b = record_like(20000, 10);
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  std::streampos second;
  {
    codec::bz::ostreambuf w(&sb);
    w.sputn(a.data(), static_cast<std::streamsize>(a.size()));
    w.pubsync();
    second = w.get_block_start();
    w.sputn(b.data(), static_cast<std::streamsize>(b.size()));
  }
  const std::string file = sb.str();
  EXPECT_EQ(file.substr(static_cast<std::size_t>(std::streamoff(second)) + 4, 8), "BZh91AY&");
  reader r(file);
  r.buf->set_new_position(second, 0);
  EXPECT_TRUE(r.read_exact(b.size(), 4096) == b);
}

}  // namespace
