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

std::string bz_compress(const std::string& data, int level) {
  unsigned int n = static_cast<unsigned int>(data.size() + data.size() / 50 + 1000);
  std::string out(n, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &n, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), level, 0, 30),
            BZ_OK);
  out.resize(n);
  return out;
}

std::string bz_decompress(const std::string& z, std::size_t size) {
  std::string out(size + 1, '\0');
  unsigned int n = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(&out[0], &n, const_cast<char*>(z.data()), static_cast<unsigned int>(z.size()), 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

// Writes data in chunks (1: single-byte puts), syncing after every sync_every bytes (0: never).
std::string write_file(const std::string& data, std::size_t chunk, int level, std::size_t sync_every = 0) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    codec::bz::ostreambuf w(&sb, level);
    std::size_t since_sync = 0;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      const std::size_t n = std::min(chunk, data.size() - i);
      if (n == 1) w.sputc(data[i]);
      else w.sputn(data.data() + i, static_cast<std::streamsize>(n));
      since_sync += n;
      if (sync_every && since_sync >= sync_every) {
        w.pubsync();
        since_sync = 0;
      }
    }
  }
  return sb.str();
}

// ---- writer

TEST(BzWriter, NothingWrittenPutsNothing) {
  std::stringbuf sb;
  {
    codec::bz::ostreambuf w(&sb);
    EXPECT_EQ(w.pubsync(), 0);
  }
  EXPECT_TRUE(sb.str().empty());
}

TEST(BzWriter, StreamClosesOnceMoreThanLevelTimes100000BytesAreTakenIn) {
  std::stringbuf sb;
  codec::bz::ostreambuf w(&sb);  // level 9
  const std::string run = record_like(300000, 1);
  for (int i = 1; i <= 3; ++i) {
    w.sputn(run.data(), 300000);
    EXPECT_EQ(w.get_block_offset(), 300000 * i);
  }
  EXPECT_TRUE(sb.str().empty());
  w.sputn(run.data(), 300000);  // 1,200,000
  EXPECT_EQ(w.get_block_offset(), 0);
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(sb.str().substr(4, 8), "BZh91AY&");
  EXPECT_EQ(w.get_block_start(), std::streampos(static_cast<std::streamoff>(sb.str().size())));
  EXPECT_EQ(bz_decompress(sb.str().substr(4), 1200000), run + run + run + run);
}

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

TEST(BzWriter, AShortWriteRaisesIoErrorAndHandsTheMutexBack) {
  test_mutex m;
  probe_buf sb;
  sb.write_limit = 10;
  codec::bz::ostreambuf w(&sb, 1);
  w.set_streambuf_mutex(&m.m);
  w.sputn("abc", 3);
  try {
    w.pubsync();
    ADD_FAILURE();
  } catch (const codec::bz::compress_error& e) {
    EXPECT_STREQ(e.what(), "codec::bzlib::compress:: io error");
    EXPECT_EQ(e.stream, &w);
  }
  EXPECT_TRUE(m.free());
  EXPECT_EQ(w.get_streambuf_mutex(), &m.m);
  sb.write_limit = std::string::npos;
}

TEST(BzWriter, AFailureInTheDestructorIsOneLineOnStandardError) {
  test_mutex m;
  probe_buf sb;
  sb.write_limit = 0;
  testing::internal::CaptureStderr();
  {
    codec::bz::ostreambuf w(&sb, 1);
    w.set_streambuf_mutex(&m.m);
    w.sputn("some bytes", 10);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("codec::bzlib::compress:: io error"), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(m.free());
}

pthread_mutex_t* bz_writer_mutex(void* w) { return static_cast<codec::bz::ostreambuf*>(w)->get_streambuf_mutex(); }

TEST(BzWriter, TheMutexIsHeldForBlockWritesAndTheWholeSync) {
  test_mutex m;
  probe_buf sb;
  {
    codec::bz::ostreambuf w(&sb, 1);
    sb.mutex = &m.m;
    sb.handed = bz_writer_mutex;
    sb.owner = &w;
    w.set_streambuf_mutex(&m.m);
    const std::string data = record_like(100001, 4);
    w.sputn(data.data(), static_cast<std::streamsize>(data.size()));  // a block
    EXPECT_TRUE(m.free());
    w.sputn(data.data(), 100);
    w.pubsync();
    w.sputn(data.data(), 100);
  }
  EXPECT_GE(sb.accesses, 6);
  EXPECT_GE(sb.syncs, 2);
  EXPECT_EQ(sb.unlocked_accesses, 0);
  EXPECT_EQ(sb.unlocked_syncs, 0);
  EXPECT_TRUE(m.free());
}

// ---- reader

TEST(BzReader, RoundTripsAtManyChunkSizes) {
  const std::string data = record_like(90000, 5);
  for (std::size_t wchunk : {1u, 7u, 4096u}) {
    const std::string file = write_file(data, wchunk, 9, 30000);  // three streams
    ASSERT_EQ(parse_blocks(file, prefix.size()).size(), 3u);
    for (std::size_t rchunk : {1u, 2u, 3u, 7u, 64u, 4096u, 50000u}) {
      reader r(file);
      EXPECT_TRUE(r.read_exact(data.size(), rchunk) == data) << wchunk << " " << rchunk;
    }
  }
}

// Streams written at any level follow each other (their starts need no resynchronisation).
TEST(BzReader, StreamsOfEveryLevelReadInSequence) {
  const std::string data = record_like(20000, 6);
  for (int level : {1, 5, 9}) {
    reader r(write_file(data, 5000, level, 5000));
    EXPECT_TRUE(r.read_exact(data.size(), 999) == data) << level;
  }
}

TEST(BzReader, TheReadAheadAreaMustHold68Bytes) {
  std::stringbuf sb;
  int left[17] = {0};
  try {
    codec::bz::istreambuf r(&sb, left, 67);
    ADD_FAILURE();
  } catch (const codec::bz::decompress_error& e) {
    EXPECT_STREQ(e.what(), "codec::bzlib::decompress:: unknown error");
  }
  EXPECT_NO_THROW(codec::bz::istreambuf(&sb, left, 68));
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

TEST(BzReader, PositionsForwardAndBack) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  std::string data;
  std::vector<std::pair<std::streampos, std::streamoff>> positions;
  std::vector<std::size_t> starts;
  {
    codec::bz::ostreambuf w(&sb);
    for (int i = 0; i < 12; ++i) {
      positions.emplace_back(w.get_block_start(), w.get_block_offset());
      starts.push_back(data.size());
      const std::string rec = record_like(2500, 20 + i);
      w.sputn(rec.data(), static_cast<std::streamsize>(rec.size()));
      data += rec;
      if (i % 4 == 3) w.pubsync();  // streams of four records
    }
  }
  const std::string file = sb.str();
  reader r(file);
  std::string got(50, '\0');
  ASSERT_EQ(r.buf->sgetn(&got[0], 50), 50);
  const int seeks = r.sb.seeks;
  r.buf->set_new_position(positions[2].first, static_cast<unsigned int>(positions[2].second));
  ASSERT_EQ(r.buf->sgetn(&got[0], 50), 50);
  EXPECT_EQ(got, data.substr(starts[2], 50));
  EXPECT_EQ(r.sb.seeks, seeks);  // forward in the block
  r.buf->set_new_position(positions[1].first, static_cast<unsigned int>(positions[1].second));
  ASSERT_EQ(r.buf->sgetn(&got[0], 50), 50);
  EXPECT_EQ(got, data.substr(starts[1], 50));
  EXPECT_EQ(r.sb.seeks, seeks + 1);  // back: read again
  for (int i : {0, 5, 6, 11, 3}) {
    r.buf->set_new_position(positions[i].first, static_cast<unsigned int>(positions[i].second));
    EXPECT_TRUE(r.read_exact(data.size() - starts[i], i % 2 ? 1 : 777) == data.substr(starts[i])) << i;
  }
}

// The last block of a stream that spans blocks can be shorter than the 4 look-ahead bytes.
TEST(BzReader, ContinuationBlocksOfAnyLength) {
  const std::string data = record_like(6000, 11);
  const std::string z = bz_compress(data, 9);
  const std::string next = bz_compress("next stream", 9);
  for (const std::vector<std::size_t>& cut : std::vector<std::vector<std::size_t>>{
           {z.size() - 1}, {z.size() - 2}, {z.size() - 3}, {z.size() - 4}, {z.size()},
           {8, 0, 1, 2, 3}, {10, 3, 3, 3}, {z.size() - 3, 1, 1, 0}}) {
    std::vector<std::string> pieces;
    std::size_t p = 0;
    for (std::size_t n : cut) {
      pieces.push_back(z.substr(p, n));
      p += n;
    }
    pieces.push_back(z.substr(p));
    pieces.push_back(next);
    reader r(prefix + frame(pieces));
    std::string back;
    try {
      back = r.read_exact(data.size() + 11, 4096);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(back == data + "next stream") << cut[0] << " " << back.size();
  }
}

// Single-byte takes and runs alternate from one variant to the next.
void read_damaged(const std::string& file) {
  static int variant = 0;
  reader r(file);
  try {
    r.read_all(++variant % 2 ? 1 : 1000);
  } catch (const codec::bz::decompress_error&) {
  }
}

TEST(BzReader, TruncatedAndCorruptedDataEndCleanly) {
  const std::string file = write_file(record_like(30000, 12), 3000, 9, 10000);
  const auto blocks = parse_blocks(file, prefix.size());
  ASSERT_EQ(blocks.size(), 3u);
  testing::internal::CaptureStdout();
  for (const auto& b : blocks) {
    for (std::size_t n : {b.pos + 2, b.pos + 6, b.pos + 4 + b.len - 1}) read_damaged(file.substr(0, n));
  }
  for (std::size_t n = prefix.size() + 100; n < file.size(); n += 997) read_damaged(file.substr(0, n));
  std::vector<std::size_t> spots;
  for (const auto& b : blocks) spots.insert(spots.end(), {b.pos + 1, b.pos + 3, b.pos + 4, b.pos + 8, b.pos + 12});
  for (std::size_t pos = prefix.size(); pos < file.size(); pos += 401) spots.push_back(pos);
  for (std::size_t i = 0; i < spots.size(); ++i) {
    std::string bad = file;
    bad[spots[i]] = static_cast<char>(bad[spots[i]] ^ (i % 2 ? 0x01 : 0xff));
    read_damaged(bad);
  }
  for (const std::string& field : {std::string("\0\xff\xff\xff", 4), std::string("\0\0\0\0", 4)}) {
    std::string bad = file;
    bad.replace(prefix.size(), 4, field);
    read_damaged(bad);
    read_damaged(prefix + field + field);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
