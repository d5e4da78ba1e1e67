// What the zlib and bzip2 block readers do alike: framing, positions, the mutex hand-over, the
// read-ahead area and damaged data, run over both codecs.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;

template <class C>
class BlockReader : public testing::Test {};
TYPED_TEST_SUITE(BlockReader, codecs, codec_names);

template <class C>
using reader = file_reader<typename C::reader>;

TYPED_TEST(BlockReader, RoundTripsAtManyChunkSizes) {
  const std::string data = record_like(150000, 9);
  // Streams closed by the threshold, and by syncs.
  for (const std::size_t sync_every : {std::size_t(0), std::size_t(30000)}) {
    for (std::size_t wchunk : {1u, 2u, 3u, 7u, 64u, 4096u, 40000u}) {
      const std::string file = write_file<TypeParam>(data, wchunk, sync_every);
      for (std::size_t rchunk : {1u, 2u, 3u, 7u, 64u, 4096u, 50000u, 100000u}) {
        reader<TypeParam> r(file);
        EXPECT_TRUE(r.read_exact(data.size(), rchunk) == data) << sync_every << " " << wchunk << " " << rchunk;
      }
    }
  }
}

TYPED_TEST(BlockReader, ManySmallBlocksAcrossBoundaries) {
  const std::string data = record_like(20000, 10);
  const std::string file = write_file<TypeParam>(data, 777, 1);  // a block for each chunk
  EXPECT_EQ(parse_blocks(file, prefix.size()).size(), (data.size() + 776) / 777);
  reader<TypeParam> r(file);
  std::string back(data.size(), '\0');
  EXPECT_EQ(r.buf->sgetn(&back[0], static_cast<std::streamsize>(back.size())), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(r.buf->sgetc(), EOF);
}

TYPED_TEST(BlockReader, ByteFFIsNotEndOfFile) {
  reader<TypeParam> r(write_file<TypeParam>(std::string(5, '\xff'), 5));
  EXPECT_EQ(r.buf->sgetc(), 255);
  EXPECT_EQ(r.read_all(1), std::string(5, '\xff'));
}

TYPED_TEST(BlockReader, AskingForMoreThanRemainsGivesMinusOne) {
  reader<TypeParam> r(write_file<TypeParam>("0123456789", 10));
  char buf[11];
  EXPECT_EQ(r.buf->sgetn(buf, 4), 4);
  EXPECT_EQ(r.buf->sgetn(buf, 11), -1);
}

TYPED_TEST(BlockReader, AnEmptyStreamGivesEndOfData) {
  reader<TypeParam> r(prefix);
  EXPECT_EQ(r.buf->sgetc(), EOF);
  char c;
  EXPECT_EQ(r.buf->sgetn(&c, 1), -1);
}

TYPED_TEST(BlockReader, TheReadAheadAreaMustHold68Bytes) {
  std::stringbuf sb;
  int left[17] = {0};
  try {
    typename TypeParam::reader r(&sb, left, 67);
    ADD_FAILURE();
  } catch (const typename TypeParam::decompress_error& e) {
    EXPECT_EQ(e.what(), TypeParam::module + "::decompress:: unknown error");
  }
  EXPECT_NO_THROW(typename TypeParam::reader(&sb, left, 68));
}

TYPED_TEST(BlockReader, UnframedDataIsReadAsOneStream) {
  const std::string data = record_like(200000, 13);
  const std::string z = TypeParam::compress(data);
  {
    reader<TypeParam> r(prefix + z);
    EXPECT_EQ(r.read_exact(data.size(), 1000), data);
    EXPECT_EQ(r.buf->get_block_size(), -1);
  }
  {
    // Framed blocks, then a stream without framing.
    reader<TypeParam> r(prefix + frame({TypeParam::compress("framed ")}) + z);
    EXPECT_EQ(r.read_all(1), "framed " + data);
  }
}

// Blocks of 0 to 3 bytes after a stream's first block: the look-ahead holds bytes of the next
// length field, which must not be taken as data.
TYPED_TEST(BlockReader, ContinuationBlocksOfAnyLength) {
  const std::string data = record_like(6000, 14);
  const std::string z = TypeParam::compress(data);
  for (const auto& cut : TypeParam::cuts(z.size())) {
    std::vector<std::string> pieces = cut_stream(z, cut);
    pieces.push_back(TypeParam::compress("next stream"));
    for (std::size_t chunk : {1u, 5u, 4096u}) {
      reader<TypeParam> r(prefix + frame(pieces));
      std::string back;
      try {
        back = r.read_exact(data.size() + 11, chunk);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_TRUE(back == data + "next stream")
          << cut[0] << " " << (cut.size() > 1 ? cut[1] : 0) << " " << chunk << ": " << back.size();
    }
  }
}

TYPED_TEST(BlockReader, PositionsReturnToNotedRecords) {
  const noted_file nf = write_records<TypeParam>(40, 3000, 100);
  ASSERT_GE(parse_blocks(nf.file, prefix.size()).size(), 3u);
  for (std::size_t i : {0u, 1u, 5u, 10u, 11u, 23u, 39u}) {
    for (bool bytewise : {false, true}) {
      reader<TypeParam> r(nf.file);
      r.buf->set_new_position(nf.positions[i].first, static_cast<unsigned int>(nf.positions[i].second));
      const std::string back = r.read_exact(nf.data.size() - nf.starts[i], bytewise ? 1 : 999);
      EXPECT_TRUE(back == nf.data.substr(nf.starts[i])) << i;
    }
  }
}

TYPED_TEST(BlockReader, ForwardInsideTheBlockSkipsAndBackReReads) {
  const noted_file nf = write_records<TypeParam>(30, 3000, 200);
  // Records 0 to 9 lie in the first block.
  ASSERT_EQ(nf.positions[1].first, nf.positions[8].first);
  reader<TypeParam> r(nf.file);
  std::string got(100, '\0');
  ASSERT_EQ(r.buf->sgetn(&got[0], 100), 100);
  EXPECT_EQ(r.buf->get_block_offset(), 100);
  EXPECT_EQ(std::streamoff(r.buf->get_block_start()), nf.positions[1].first);
  const int seeks = r.sb.seeks;

  r.buf->set_new_position(nf.positions[8].first, static_cast<unsigned int>(nf.positions[8].second));
  ASSERT_EQ(r.buf->sgetn(&got[0], 100), 100);
  EXPECT_EQ(got, nf.data.substr(nf.starts[8], 100));
  EXPECT_EQ(r.sb.seeks, seeks);  // forward in the block: no re-read

  r.buf->set_new_position(nf.positions[2].first, static_cast<unsigned int>(nf.positions[2].second));
  ASSERT_EQ(r.buf->sgetn(&got[0], 100), 100);
  EXPECT_EQ(got, nf.data.substr(nf.starts[2], 100));
  EXPECT_EQ(r.sb.seeks, seeks + 1);  // back: the block is read again
  EXPECT_EQ(r.buf->get_block_offset(), nf.positions[2].second + 100);

  // The same reader, sent on to one place after another.
  for (std::size_t i : {0u, 15u, 16u, 29u, 3u}) {
    r.buf->set_new_position(nf.positions[i].first, static_cast<unsigned int>(nf.positions[i].second));
    EXPECT_TRUE(r.read_exact(nf.data.size() - nf.starts[i], i % 2 ? 1 : 777) == nf.data.substr(nf.starts[i])) << i;
  }
}

TYPED_TEST(BlockReader, BytesTakenThroughTheGetAreaCountTowardTheOffset) {
  const noted_file nf = write_records<TypeParam>(8, 3000, 300);  // one block
  ASSERT_EQ(parse_blocks(nf.file, prefix.size()).size(), 1u);
  reader<TypeParam> r(nf.file);
  for (int i = 0; i < 50; ++i) r.buf->sbumpc();
  EXPECT_EQ(r.buf->get_block_offset(), 50);
  char b[10];
  ASSERT_EQ(r.buf->sgetn(b, 10), 10);
  EXPECT_EQ(r.buf->get_block_offset(), 60);
  // Forward from there in the same block, through the single-byte takes.
  r.buf->set_new_position(nf.positions[4].first, static_cast<unsigned int>(nf.positions[4].second));
  std::string got;
  for (int i = 0; i < 20; ++i) got += static_cast<char>(r.buf->sbumpc());
  EXPECT_EQ(got, nf.data.substr(nf.starts[4], 20));
  EXPECT_EQ(r.buf->get_block_offset(), nf.positions[4].second + 20);
}

TYPED_TEST(BlockReader, APositionSetAfterTheEndTakesEffect) {
  const noted_file nf = write_records<TypeParam>(20, 3000, 400);
  for (bool bytewise : {false, true}) {
    reader<TypeParam> r(nf.file);
    EXPECT_EQ(r.read_exact(nf.data.size(), bytewise ? 1 : 512), nf.data);
    EXPECT_EQ(r.buf->sgetc(), EOF);
    r.buf->set_new_position(nf.positions[3].first, static_cast<unsigned int>(nf.positions[3].second));
    EXPECT_EQ(r.read_exact(nf.data.size() - nf.starts[3], bytewise ? 1 : 512), nf.data.substr(nf.starts[3]));
  }
}

// Readers over one stream buffer share the read-ahead area: whichever reads next gets the next
// block, with the bytes the other one read ahead.
TYPED_TEST(BlockReader, ReadersTakeTurnsOnOneStreamBuffer) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  std::vector<std::string> recs;
  {
    typename TypeParam::writer w(&sb);
    for (int i = 0; i < 6; ++i) {
      recs.push_back(record_like(1000 + 100 * i, 500 + i));
      w.sputn(recs.back().data(), static_cast<std::streamsize>(recs.back().size()));
      w.pubsync();
    }
  }
  std::stringbuf in(sb.str());
  in.pubseekoff(static_cast<std::streamoff>(prefix.size()), std::ios_base::beg, std::ios_base::in);
  int left[100] = {0};
  typename TypeParam::reader a(&in, left, sizeof left);
  typename TypeParam::reader b(&in, left, sizeof left);
  for (int i = 0; i < 6; ++i) {
    typename TypeParam::reader& r = i % 2 ? b : a;
    std::string got(recs[i].size(), '\0');
    ASSERT_EQ(r.sgetn(&got[0], static_cast<std::streamsize>(got.size())), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, recs[i]) << i;
  }
}

TYPED_TEST(BlockReader, TheMutexIsHeldForEveryUnderlyingAccessAndReleasedOnErrors) {
  using reader_t = typename TypeParam::reader;
  test_mutex m;
  const noted_file nf = write_records<TypeParam>(30, 3000, 600);
  {
    reader<TypeParam> r(nf.file);
    r.sb.mutex = &m.m;
    r.sb.handed = handed_mutex<reader_t>;
    r.sb.owner = r.buf.get();
    r.buf->set_streambuf_mutex(&m.m);
    EXPECT_EQ(r.read_exact(nf.data.size(), 4096), nf.data);
    r.buf->set_new_position(nf.positions[5].first, static_cast<unsigned int>(nf.positions[5].second));
    EXPECT_EQ(r.read_all(1), nf.data.substr(nf.starts[5]));
    EXPECT_GT(r.sb.accesses, 10);
    EXPECT_EQ(r.sb.unlocked_accesses, 0);
    EXPECT_TRUE(m.free());
  }
  reader<TypeParam> bad(prefix + frame({TypeParam::compress("first"), TypeParam::bad_stream()}));
  bad.buf->set_streambuf_mutex(&m.m);
  testing::internal::CaptureStdout();
  EXPECT_THROW(bad.read_all(1), typename TypeParam::decompress_error);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(m.free());
  EXPECT_EQ(bad.buf->get_streambuf_mutex(), &m.m);
}

// A length field that claims up to 16 MB over a few bytes of data does not make the reader take
// that much memory: its input buffer grows only with the bytes that come. (Blocks that large are
// read whole elsewhere.) glibc counts the bytes in use in uordblks and hblkhd; a sanitizer's
// allocator counts nothing there.
TYPED_TEST(BlockReader, ALengthFieldAloneDoesNotSizeTheInputBuffer) {
  const std::string data = TypeParam::compress("few bytes");
  reader<TypeParam> r(prefix + std::string("\0\xff\xff\xff", 4) + data);
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = in_use();
  testing::internal::CaptureStdout();
  try {
    r.read_all(1);
  } catch (const typename TypeParam::decompress_error&) {
  }
  testing::internal::GetCapturedStdout();
  // The reader's own tables come and go (bzip2's take up to 3.6 MB): well below the claim.
  EXPECT_LT(in_use(), before + (std::size_t(8) << 20));
}

// Damaged input ends in a clean error or the end of the data: no crash, overrun or hang. Single-
// byte takes and runs alternate from one variant to the next.
template <class C>
void read_damaged(const std::string& file) {
  static int variant = 0;
  reader<C> r(file);
  try {
    r.read_all(++variant % 2 ? 1 : 1000);
  } catch (const typename C::decompress_error&) {
  }
}

// Reads below 64 KB come from the get area, longer ones straight from the decoder: chunks of
// both kinds, each dividing the data below.
const std::size_t small_and_large_reads[] = {1, 4, 1024, 65536, 131072};

// A stream cut inside what follows its data still gives all of it (bzip2 takes the block's last
// bytes in before it hands out the block's data); the read after the data meets the cut.
TYPED_TEST(BlockReader, AStreamCutInsideItsEndMarkerGivesAllItsDataThenFails) {
  const std::string data = record_like(262144, 21);
  const std::string z = TypeParam::compress(data);
  for (std::size_t kept = 0; kept < TypeParam::end_marker; ++kept) {
    const std::string cut = z.substr(0, z.size() - TypeParam::end_marker + kept);
    for (const std::size_t chunk : small_and_large_reads) {
      SCOPED_TRACE(std::to_string(kept) + " bytes of the end kept, reads of " + std::to_string(chunk));
      reader<TypeParam> r(prefix + frame({cut}));
      std::string out(data.size(), '\0');
      for (std::size_t at = 0; at < out.size(); at += chunk)
        ASSERT_EQ(r.buf->sgetn(&out[at], std::streamsize(chunk)), std::streamsize(chunk));
      EXPECT_TRUE(out == data);
      EXPECT_THROW(r.buf->sgetc(), typename TypeParam::decompress_error);
      EXPECT_TRUE(r.buf->truncated());
    }
  }
}

// A failure the decoder meets after the data is raised, and printed once, by the read after the
// data's last bytes, whether the decoder ran ahead into the get area or not.
TYPED_TEST(BlockReader, AFailureIsRaisedByTheReadThatReachesIt) {
  const std::string data = record_like(262144, 22);
  const std::string file = prefix + frame({TypeParam::bad_check(TypeParam::compress(data)), TypeParam::compress("next")});
  for (const std::size_t chunk : small_and_large_reads) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    reader<TypeParam> r(file);
    testing::internal::CaptureStdout();
    std::string out(data.size(), '\0');
    std::size_t at = 0;
    try {
      while (at < out.size() && r.buf->sgetn(&out[at], static_cast<std::streamsize>(chunk)) == std::streamsize(chunk))
        at += chunk;
    } catch (const typename TypeParam::decompress_error&) {
    }
    EXPECT_EQ(at, data.size());
    EXPECT_TRUE(out == data);
    char c = 0;
    EXPECT_THROW(r.buf->sgetn(&c, 1), typename TypeParam::decompress_error);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(printed.rfind(TypeParam::module == "codec::zlib" ? "z input" : "bz2 input", 0), 0u) << printed;
    EXPECT_FALSE(r.buf->truncated());
  }
}

TYPED_TEST(BlockReader, TruncatedAndCorruptedDataEndCleanly) {
  const noted_file nf = write_records<TypeParam>(20, 2500, 700);
  const std::string& file = nf.file;
  const auto blocks = parse_blocks(file, prefix.size());
  ASSERT_GE(blocks.size(), 2u);
  const auto damaged = read_damaged<TypeParam>;
  testing::internal::CaptureStdout();
  // Cut inside and around each length field and at the end, then at steps through the data.
  for (const auto& b : blocks) {
    for (std::size_t n : {b.pos + 2, b.pos + 4, b.pos + 6, b.pos + 4 + b.len - 1}) damaged(file.substr(0, n));
  }
  for (std::size_t n = prefix.size(); n < file.size(); n += 601) damaged(file.substr(0, n));
  // Flip bits in each length field, the first data bytes and at steps through the data.
  std::vector<std::size_t> spots;
  for (const auto& b : blocks) {
    spots.insert(spots.end(), {b.pos, b.pos + 1, b.pos + 3, b.pos + 4, b.pos + 5, b.pos + 8, b.pos + 12});
  }
  for (std::size_t pos = prefix.size(); pos < file.size(); pos += 263) spots.push_back(pos);
  for (std::size_t i = 0; i < spots.size(); ++i) {
    std::string bad = file;
    bad[spots[i]] = static_cast<char>(bad[spots[i]] ^ (i % 3 == 0 ? 0x80 : i % 3 == 1 ? 0x01 : 0xff));
    damaged(bad);
  }
  // A stream whose first blocks are too short to show its header.
  const std::string z = TypeParam::compress(nf.data.substr(0, 3000));
  for (const auto& cut : cut_list{{0, 1, 2}, {1, 0, 3}, {0, 0}, {1}, {4, 2}}) damaged(prefix + frame(cut_stream(z, cut)));
  // Length fields that claim up to the largest framed block, or nothing.
  for (const std::string& field : {std::string("\0\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                                   std::string("\0\x40\0\0", 4)}) {
    std::string bad = file;
    bad.replace(prefix.size(), 4, field);
    damaged(bad);
    damaged(prefix + field);
    damaged(prefix + field + field + field);
  }
  testing::internal::GetCapturedStdout();
}

// What a reader gives of a file before its end: the bytes (taken one at a time, or in reads of
// `chunk` whose short last one is lost), and whether the end was raised as a cut.
struct cut_read {
  std::string data;
  bool raised = false;
  bool truncated = false;
  std::string printed;
};

template <class C>
cut_read read_cut(const std::string& file, std::size_t chunk) {
  reader<C> r(file);
  cut_read o;
  testing::internal::CaptureStdout();
  std::string piece(chunk, '\0');
  try {
    for (;;) {
      if (chunk == 1) {
        const int c = r.buf->sbumpc();
        if (c == EOF) break;
        o.data += static_cast<char>(c);
      } else {
        if (r.buf->sgetn(&piece[0], std::streamsize(chunk)) != std::streamsize(chunk)) break;
        o.data += piece;
      }
    }
  } catch (const typename C::decompress_error& e) {
    o.raised = true;
    EXPECT_EQ(std::string(e.what()), C::module + "::decompress:: premature end of data");
    // Every read after the cut meets it again.
    EXPECT_THROW(r.buf->sgetc(), typename C::decompress_error);
  }
  o.truncated = r.buf->truncated();
  o.printed = testing::internal::GetCapturedStdout();
  return o;
}

struct cut_case {
  std::string name;
  std::string file;
  bool fails;
  std::string least;  // the data given at the least: that of the blocks before the cut
  std::string most;   // the data given at the most: a prefix of the data, `least` included
};

// Data that ends between two blocks or inside a length field, with its last stream ended, ends
// cleanly; data that ends inside a block, or between blocks of a stream that goes on, fails once
// the bytes decodable before the cut are out, without the report of damaged data.
TYPED_TEST(BlockReader, CutDataFailsUnlessItEndsBetweenStreams) {
  const noted_file nf = write_records<TypeParam>(30, 2500, 710);
  const std::string& file = nf.file;
  const std::vector<block> blocks = parse_blocks(file, prefix.size());
  ASSERT_GE(blocks.size(), 3u);
  ASSERT_EQ(blocks.back().pos + 4 + blocks.back().len, file.size());
  // The data of the records that begin before underlying offset `at`.
  const auto data_before = [&](std::size_t at) {
    for (std::size_t k = 0; k < nf.positions.size(); ++k)
      if (std::size_t(nf.positions[k].first) >= at) return nf.data.substr(0, nf.starts[k]);
    return nf.data;
  };
  std::vector<cut_case> cases{{"whole file", file, false, nf.data, nf.data}};
  for (const std::size_t i : {std::size_t(0), blocks.size() / 2, blocks.size() - 1}) {
    const block& b = blocks[i];
    const std::string before = data_before(b.pos), upto = data_before(b.pos + 4 + b.len);
    const std::string at = "block " + std::to_string(i) + ", ";
    for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(3)})
      cases.push_back({at + std::to_string(n) + " bytes of its length field", file.substr(0, b.pos + n), false,
                       before, before});
    for (const std::size_t n : {std::size_t(0), std::size_t(3), b.len / 2, b.len - 1}) {
      // bzip2 gives nothing of a bzip2 block that is cut; a cut in the end marker leaves the data whole.
      const bool data_cut = n + TypeParam::end_marker < b.len;
      const bool nothing = data_cut && TypeParam::module == "codec::bzlib";
      cases.push_back({at + std::to_string(n) + " data bytes", file.substr(0, b.pos + 4 + n), true,
                       data_cut ? before : upto, nothing ? before : data_cut ? upto.substr(0, upto.size() - 1) : upto});
    }
  }
  // A stream over three blocks after a whole one, cut at its inner boundaries and in a length
  // field there: the stream has not ended. Whole, it reads as it is.
  const std::string a = record_like(3000, 11), c = record_like(40000, 12);
  const std::string zc = TypeParam::compress(c);
  const std::string spanning = prefix + frame({TypeParam::compress(a)}) + frame(cut_stream(zc, {zc.size() / 3, zc.size() / 3}));
  const std::vector<block> inner = parse_blocks(spanning, prefix.size());
  ASSERT_EQ(inner.size(), 4u);
  const bool nothing = TypeParam::module == "codec::bzlib";
  cases.push_back({"spanning stream, whole", spanning, false, a + c, a + c});
  for (const std::size_t i : {std::size_t(2), std::size_t(3)})
    for (const std::size_t n : {std::size_t(0), std::size_t(2)})
      cases.push_back({"spanning stream, block " + std::to_string(i) + ", " + std::to_string(n) +
                           " bytes of its length field",
                       spanning.substr(0, inner[i].pos + n), true, a, nothing ? a : a + c.substr(0, c.size() - 1)});

  for (const cut_case& k : cases) {
    for (const std::size_t chunk : {std::size_t(1), std::size_t(1000), std::size_t(131072)}) {
      SCOPED_TRACE(k.name + ", reads of " + std::to_string(chunk));
      const cut_read o = read_cut<TypeParam>(k.file, chunk);
      EXPECT_EQ(o.raised, k.fails);
      EXPECT_EQ(o.truncated, k.fails);
      EXPECT_EQ(o.printed, "");
      // Reads in chunks lose their short last one.
      EXPECT_LE(o.data.size(), k.most.size());
      EXPECT_TRUE(k.most.compare(0, o.data.size(), o.data) == 0);
      if (chunk == 1) {
        EXPECT_GE(o.data.size(), k.least.size());
      }
    }
  }
}

// A block whose length does not match its stream is damaged data, never the end of the data: the
// stream ends before the block does, or a stream that goes on meets a length field that starts
// unframed data. What comes before it is given; the read that reaches it raises the failure, with
// its report, and not as a cut.
TYPED_TEST(BlockReader, ALengthThatDoesNotMatchItsStreamFails) {
  const std::string a = record_like(3000, 31), b = record_like(5000, 32);
  const std::string za = TypeParam::compress(a), zb = TypeParam::compress(b);
  const std::string first = frame({za});
  struct Case {
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      // The second block claims 4 bytes more than its stream: the field of a block after it.
      {"a block longer than its stream", prefix + first + be32_bytes(uint32_t(zb.size() + 4)) + zb + frame({za})},
      // Bytes after the stream's end within its block.
      {"bytes after the stream in its block", prefix + first + frame({zb + std::string(7, '\0')})},
      // A stream over two blocks whose second length field starts unframed data.
      {"a stream that goes on into no block",
       prefix + first + frame({zb.substr(0, zb.size() / 2)}) + '\x01' + zb.substr(zb.size() / 2)},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t(1), std::size_t(1000)}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(chunk));
      reader<TypeParam> r(c.file);
      testing::internal::CaptureStdout();
      bool raised = false;
      try {
        r.read_all(chunk);
      } catch (const typename TypeParam::decompress_error& e) {
        raised = true;
        EXPECT_NE(std::string(e.what()), TypeParam::module + "::decompress:: premature end of data");
      }
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(raised);
      EXPECT_FALSE(r.buf->truncated());
    }
  }
}

// Where a status token ends the compressed data, the reader tells whether the stream it read
// ended whole: nothing decoded after what was taken, no block cut short, no stream going on.
TYPED_TEST(BlockReader, TellsWhetherItsStreamEndedWhole) {
  const std::string a = record_like(3000, 41);
  const std::string za = TypeParam::compress(a);
  constexpr std::size_t all = std::size_t(-1);  // every byte it gives, up to its failure
  struct Case {
    std::string name;
    std::string file;
    std::size_t taken;  // bytes taken before asking
    bool whole, cut;
    std::string follows = "";  // what the bytes held past the stream must begin, when whole
  };
  const std::vector<Case> cases = {
      {"a stream taken to its end", prefix + frame({za}) + "plain items", a.size(), true, false, "plain items"},
      {"bytes after what was taken", prefix + frame({za}), a.size() - 10, false, false},
      {"a stream that goes on into the next block", prefix + frame(cut_stream(za, {za.size() - 6})), a.size(), true,
       false},
      {"a stream that ends in the next block's first bytes", prefix + frame(cut_stream(za, {za.size() - 2})) + "plain items",
       a.size(), true, false, "plain items"},
      {"a stream that goes on over empty blocks", prefix + frame(cut_stream(za, {za.size() - 3, 0, 0, 0})) + "plain items",
       a.size(), true, false, "plain items"},
      {"a block cut short", prefix + be32_bytes(uint32_t(za.size() + 100)) + za, a.size(), false, true},
      {"a stream cut between its blocks", prefix + frame({za.substr(0, za.size() - 6)}), all, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader<TypeParam> r(c.file);
    testing::internal::CaptureStdout();
    std::size_t got = 0;
    try {
      if (c.taken == all) {
        got = r.read_all(1).size();
      } else {
        std::string out(c.taken, '\0');
        got = std::size_t(r.buf->sgetn(&out[0], std::streamsize(c.taken)));
      }
    } catch (const typename TypeParam::decompress_error&) {
    }
    bool cut = !c.cut;
    EXPECT_EQ(c.whole, r.buf->ended_whole(cut));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.cut, cut);
    if (c.whole) {
      EXPECT_EQ(c.taken, got);
      // Where compression ends, the plain data begins with what the reader held past its blocks.
      const std::string held(reinterpret_cast<const char*>(r.left + 1), std::size_t(std::max(r.left[0], 0)));
      EXPECT_EQ(held, c.follows.substr(0, held.size()));
    }
  }
}

}  // namespace

// What the input record stream relies on to hand blocks out to several threads: a reader tells
// when it stands between two streams, and starts over at any block.
TYPED_TEST(BlockReader, TellsBetweenStreamsAndStartsOverAtABlock) {
  const std::string a = record_like(3000, 1), b = record_like(2000, 2);
  const std::string z = TypeParam::compress(a + b);
  // One stream in a block, then one stream cut over two blocks, then one stream again.
  const std::vector<std::string> cut = cut_stream(z, {z.size() / 2});
  const std::string file = prefix + frame({TypeParam::compress(a), cut[0], cut[1], TypeParam::compress(b)});
  const std::vector<block> blocks = parse_blocks(file, prefix.size());
  ASSERT_EQ(blocks.size(), 4u);
  reader<TypeParam> r(file);
  r.sb.pubseekpos(std::streamoff(prefix.size()));
  auto take = [&](std::size_t n) {
    std::string s(n, '\0');
    return r.buf->sgetn(&s[0], std::streamsize(n)) == std::streamsize(n) ? s : std::string();
  };
  EXPECT_TRUE(r.buf->at_stream_boundary());
  EXPECT_TRUE(take(a.size() - 1) == a.substr(0, a.size() - 1));
  EXPECT_FALSE(r.buf->at_stream_boundary());  // a byte of the stream is still to be taken
  EXPECT_EQ(r.buf->sbumpc(), static_cast<unsigned char>(a.back()));
  EXPECT_TRUE(r.buf->at_stream_boundary());
  EXPECT_TRUE(take(a.size() + 10) == a + b.substr(0, 10));
  EXPECT_FALSE(r.buf->at_stream_boundary());  // in the stream that runs over two blocks

  // Starting over at the last block gives its stream alone; at the first, the whole data again.
  r.buf->restart_at(std::streamoff(blocks[3].pos));
  EXPECT_TRUE(take(b.size()) == b);
  EXPECT_TRUE(r.buf->at_stream_boundary());
  EXPECT_EQ(r.buf->sgetc(), EOF);
  r.buf->restart_at(std::streamoff(blocks[0].pos));
  EXPECT_TRUE(take(2 * (a.size() + b.size())) == a + a + b + b);
  EXPECT_EQ(r.buf->sgetc(), EOF);
}

TYPED_TEST(BlockReader, FailureRaisedWithoutItsReportWhenAsked) {
  const std::string data = record_like(3000, 3);
  std::string z = TypeParam::compress(data);
  for (std::size_t i = z.size() / 3; i < z.size() / 3 + 8; ++i) z[i] = static_cast<char>(~z[i]);
  const std::string file = prefix + frame({z});
  for (const bool reporting : {true, false}) {
    reader<TypeParam> r(file);
    r.sb.pubseekpos(std::streamoff(prefix.size()));
    r.buf->report_failures(reporting);
    std::string back(data.size() + 1, '\0');
    testing::internal::CaptureStdout();
    EXPECT_THROW(r.buf->sgetn(&back[0], std::streamsize(back.size())), typename TypeParam::decompress_error);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.empty(), !reporting) << printed;
  }
}
