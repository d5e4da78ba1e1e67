#include <codec/z.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;

std::string zlib_compress(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), level),
            Z_OK);
  out.resize(n);
  return out;
}

std::string zlib_inflate(const std::string& z) {
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  std::string out;
  char buf[65536];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  int ret;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    ret = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

// Writes data in chunks of the given size (1: single-byte puts) and destroys the writer.
std::string write_file(const std::string& data, std::size_t chunk, bool sync_each = false) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    codec::z::ostreambuf w(&sb);
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      const std::size_t n = std::min(chunk, data.size() - i);
      if (n == 1) w.sputc(data[i]);
      else w.sputn(data.data() + i, static_cast<std::streamsize>(n));
      if (sync_each) w.pubsync();
    }
  }
  return sb.str();
}

using reader = file_reader<codec::z::istreambuf>;

// ---- writer

TEST(ZWriter, NothingWrittenPutsNothing) {
  std::stringbuf sb;
  {
    codec::z::ostreambuf w(&sb);
    EXPECT_EQ(w.pubsync(), 0);
    EXPECT_EQ(w.pubsync(), 0);
  }
  EXPECT_TRUE(sb.str().empty());
}

TEST(ZWriter, OneRunAndSyncGiveOneBlock) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  const std::string data = record_like(10000, 1);
  codec::z::ostreambuf w(&sb);
  EXPECT_EQ(w.get_block_start(), static_cast<std::streamoff>(prefix.size()));
  w.sputn(data.data(), 10000);
  EXPECT_EQ(w.get_block_offset(), 10000);
  EXPECT_EQ(sb.str().size(), prefix.size());
  EXPECT_EQ(w.pubsync(), 0);  // the run was taken in by the put, nothing was waiting
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, prefix.size());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].pos + 4 + blocks[0].len, file.size());
  EXPECT_EQ(file.substr(blocks[0].pos + 4, 2), "\x78\x9c");
  EXPECT_EQ(zlib_inflate(file.substr(blocks[0].pos + 4)), data);
  EXPECT_EQ(w.get_block_start(), static_cast<std::streamoff>(file.size()));
  EXPECT_EQ(w.get_block_offset(), 0);
}

TEST(ZWriter, StreamClosesOnceMoreThan32000BytesAreTakenIn) {
  std::stringbuf sb;
  codec::z::ostreambuf w(&sb);
  const std::string run = record_like(10000, 2);
  for (int i = 1; i <= 3; ++i) {
    w.sputn(run.data(), 10000);
    EXPECT_EQ(w.get_block_offset(), 10000 * i);
  }
  EXPECT_TRUE(sb.str().empty());
  w.sputn(run.data(), 10000);  // 40,000
  EXPECT_EQ(w.get_block_offset(), 0);
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(zlib_inflate(sb.str().substr(4)), run + run + run + run);
  EXPECT_EQ(w.get_block_start(), static_cast<std::streamoff>(sb.str().size()));
}

TEST(ZWriter, ThresholdIsExclusive) {
  for (const auto& [size, closes] : {std::pair<std::size_t, bool>{32000, false}, {32001, true}}) {
    std::stringbuf sb;
    codec::z::ostreambuf w(&sb);
    const std::string run = record_like(size, 3);
    w.sputn(run.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(!sb.str().empty(), closes) << size;
    EXPECT_EQ(w.get_block_offset(), closes ? 0 : static_cast<std::streamoff>(size));
  }
}

TEST(ZWriter, SingleBytesWaitInThePutAreaUntilItFills) {
  std::stringbuf sb;
  codec::z::ostreambuf w(&sb);
  const std::string data = record_like(codec::buffer_size + 10, 4);
  for (std::size_t i = 0; i < codec::buffer_size; ++i) w.sputc(data[i]);
  EXPECT_TRUE(sb.str().empty());
  EXPECT_EQ(w.get_block_offset(), 0);
  for (std::size_t i = codec::buffer_size; i < data.size(); ++i) w.sputc(data[i]);  // overflow
  ASSERT_EQ(parse_blocks(sb.str(), 0).size(), 1u);
  EXPECT_EQ(w.pubsync(), 10);
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(zlib_inflate(sb.str().substr(4, blocks[0].len)) + zlib_inflate(sb.str().substr(blocks[1].pos + 4)), data);
}

TEST(ZWriter, ARunLargerThanTheOutputBufferStillMakesOneBlock) {
  const std::string data = random_bytes(codec::out_buffer_size + 100000, 5);
  std::stringbuf sb;
  { codec::z::ostreambuf(&sb).sputn(data.data(), static_cast<std::streamsize>(data.size())); }
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_GT(blocks[0].len, codec::out_buffer_size);
  EXPECT_EQ(zlib_inflate(sb.str().substr(4)), data);
}

// A finished stream of 2^24 bytes or more would read as unframed data: it goes out as a start
// block and continuation blocks that a reader holding 4,096,000 bytes can take.
TEST(ZWriter, StreamsOf16MBOrMoreAreCutIntoContinuationBlocks) {
  const std::string data = random_bytes((std::size_t(1) << 24) + 50000, 6);
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    codec::z::ostreambuf w(&sb);
    w.sputn(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(w.get_block_start(), static_cast<std::streamoff>(sb.str().size()));
  }
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, prefix.size());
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
  EXPECT_EQ(joined.substr(0, 2), "\x78\x9c");
  EXPECT_EQ(zlib_inflate(joined), data);
  reader r(file);
  EXPECT_EQ(r.read_exact(data.size(), 1 << 20), data);
}

TEST(ZWriter, LevelsOutsideMinus1And1To9AreRefused) {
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

TEST(ZWriter, AShortWriteRaisesStreamErrorAndHandsTheMutexBack) {
  test_mutex m;
  probe_buf sb;
  sb.write_limit = 10;
  codec::z::ostreambuf w(&sb);
  w.set_streambuf_mutex(&m.m);
  const std::string data = record_like(40000, 7);
  try {
    w.sputn(data.data(), static_cast<std::streamsize>(data.size()));
    ADD_FAILURE();
  } catch (const codec::z::compress_error& e) {
    EXPECT_STREQ(e.what(), "codec::zlib::compress:: stream error");
    EXPECT_EQ(e.stream, &w);
  }
  EXPECT_TRUE(m.free());
  EXPECT_EQ(w.get_streambuf_mutex(), &m.m);
  w.set_streambuf_mutex(nullptr);
  sb.write_limit = std::string::npos;
}

TEST(ZWriter, AFailureInTheDestructorIsOneLineOnStandardError) {
  test_mutex m;
  probe_buf sb;
  sb.write_limit = 3;
  testing::internal::CaptureStderr();
  {
    codec::z::ostreambuf w(&sb);
    w.set_streambuf_mutex(&m.m);
    w.sputn("some bytes", 10);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("codec::zlib::compress:: stream error"), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(m.free());
}

pthread_mutex_t* z_writer_mutex(void* w) { return static_cast<codec::z::ostreambuf*>(w)->get_streambuf_mutex(); }

TEST(ZWriter, TheMutexIsHeldForBlockWritesAndTheWholeSync) {
  test_mutex m;
  probe_buf sb;
  {
    codec::z::ostreambuf w(&sb);
    sb.mutex = &m.m;
    sb.handed = z_writer_mutex;
    sb.owner = &w;
    w.set_streambuf_mutex(&m.m);
    const std::string data = record_like(100000, 8);
    w.sputn(data.data(), 40000);  // a block
    w.sputn(data.data(), 1000);
    EXPECT_TRUE(m.free());  // not held between writes
    w.pubsync();            // a block and the underlying sync
    EXPECT_EQ(w.get_streambuf_mutex(), &m.m);
    w.sputn(data.data(), 500);
    EXPECT_GE(sb.accesses, 4);
    EXPECT_GE(sb.syncs, 1);
    EXPECT_EQ(sb.unlocked_accesses, 0);
    EXPECT_EQ(sb.unlocked_syncs, 0);
  }  // the destructor's block and sync
  EXPECT_EQ(sb.unlocked_accesses, 0);
  EXPECT_EQ(sb.unlocked_syncs, 0);
  EXPECT_TRUE(m.free());
}

// ---- reader

TEST(ZReader, RoundTripsAtManyChunkSizes) {
  const std::string data = record_like(150000, 9);
  for (std::size_t wchunk : {1u, 2u, 3u, 7u, 64u, 4096u, 40000u}) {
    const std::string file = write_file(data, wchunk);
    for (std::size_t rchunk : {1u, 2u, 3u, 7u, 64u, 4096u, 100000u}) {
      reader r(file);
      const std::string back = r.read_exact(data.size(), rchunk);
      EXPECT_EQ(back.size(), data.size()) << wchunk << " " << rchunk;
      EXPECT_TRUE(back == data) << wchunk << " " << rchunk;
    }
  }
}

TEST(ZReader, ManySmallBlocksAcrossBoundaries) {
  const std::string data = record_like(20000, 10);
  const std::string file = write_file(data, 777, true);  // a block for each chunk
  EXPECT_EQ(parse_blocks(file, prefix.size()).size(), (data.size() + 776) / 777);
  reader r(file);
  std::string back(data.size(), '\0');
  EXPECT_EQ(r.buf->sgetn(&back[0], static_cast<std::streamsize>(back.size())), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(r.buf->sgetc(), EOF);
}

TEST(ZReader, ByteFFIsNotEndOfFile) {
  const std::string file = write_file(std::string(5, '\xff'), 5);
  reader r(file);
  EXPECT_EQ(r.buf->sgetc(), 255);
  EXPECT_EQ(r.read_all(1), std::string(5, '\xff'));
}

TEST(ZReader, AskingForMoreThanRemainsGivesMinusOne) {
  const std::string file = write_file("0123456789", 10);
  reader r(file);
  char buf[11];
  EXPECT_EQ(r.buf->sgetn(buf, 4), 4);
  EXPECT_EQ(r.buf->sgetn(buf, 11), -1);
}

TEST(ZReader, AnEmptyStreamGivesEndOfData) {
  reader r(prefix);
  EXPECT_EQ(r.buf->sgetc(), EOF);
  char c;
  EXPECT_EQ(r.buf->sgetn(&c, 1), -1);
}

TEST(ZReader, TheReadAheadAreaMustHold68Bytes) {
  std::stringbuf sb;
  int left[17] = {0};
  try {
    codec::z::istreambuf r(&sb, left, 67);
    ADD_FAILURE();
  } catch (const codec::z::decompress_error& e) {
    EXPECT_STREQ(e.what(), "codec::zlib::decompress:: unknown error");
  }
  EXPECT_NO_THROW(codec::z::istreambuf(&sb, left, 68));
}

TEST(ZReader, AStreamAtAnotherLevelFailsBehindTheSuppliedHeader) {
  const std::string file = prefix + frame({zlib_compress(record_like(5000, 11), 9)});
  ASSERT_EQ(file.substr(prefix.size() + 4, 2), "\x78\xda");
  reader r(file);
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
  reader r(prefix + frame({z.substr(2), zlib_compress("tail")}));
  EXPECT_EQ(r.read_all(1), data + "tail");
}

TEST(ZReader, UnframedDataIsReadAsOneStream) {
  const std::string data = record_like(200000, 13);
  const std::string z = zlib_compress(data);
  {
    reader r(prefix + z);
    EXPECT_EQ(r.read_exact(data.size(), 1000), data);
    EXPECT_EQ(r.buf->get_block_size(), -1);
  }
  {
    // Framed blocks, then a stream without framing.
    reader r(prefix + frame({zlib_compress("framed ")}) + z);
    EXPECT_EQ(r.read_all(1), "framed " + data);
  }
}

// Cuts a stream into continuation blocks of the given lengths and the rest.
std::vector<std::string> cut_stream(const std::string& z, const std::vector<std::size_t>& cut) {
  std::vector<std::string> pieces;
  std::size_t p = 0;
  for (std::size_t n : cut) {
    pieces.push_back(z.substr(p, n));
    p += n;
  }
  pieces.push_back(z.substr(p));
  return pieces;
}

// Blocks of 0 to 3 bytes after a stream's first block: the look-ahead holds bytes of the next
// length field, which must not be taken as data.
TEST(ZReader, ContinuationBlocksOfAnyLength) {
  const std::string data = record_like(4000, 14);
  const std::string z = zlib_compress(data);
  const std::vector<std::vector<std::size_t>> cuts = {
      {2, 0, 1, 2, 3},    {3, 0, 0, 5},     {4, 1, 1, 1, 1, 1, 1}, {5, 4, 3, 2, 1, 0},
      {2, 9, 0, 4, 1, 8}, {7, 3, 3, 3, 3}, {z.size() - 1, 0},     {z.size() - 3, 1, 1, 0},
      {z.size() - 4},     {z.size() - 2},  {z.size() - 5, 0, 1},
  };
  for (const auto& cut : cuts) {
    std::vector<std::string> pieces = cut_stream(z, cut);
    pieces.push_back(zlib_compress("next stream"));
    for (std::size_t chunk : {1u, 5u, 4096u}) {
      reader r(prefix + frame(pieces));
      std::string back;
      try {
        back = r.read_exact(data.size() + 11, chunk);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_TRUE(back == data + "next stream") << cut[0] << " " << cut[1] << " " << chunk << ": " << back.size();
    }
  }
}

TEST(ZReader, ABlockLargerThanTheInputBufferIsTakenWhole) {
  const std::string data = random_bytes(codec::buffer_size + 20000, 15);
  const std::string z = zlib_compress(data);
  ASSERT_GT(z.size() + 4, codec::buffer_size);
  reader r(prefix + frame({z, zlib_compress("after")}));
  EXPECT_EQ(r.read_exact(data.size() + 5, 1 << 16), data + "after");
}

// Notes (block start, offset) after each record as the output record stream does.
struct noted_file {
  std::string file;
  std::string data;
  std::vector<std::pair<std::streamoff, std::streamoff>> positions;  // where record i begins
  std::vector<std::size_t> starts;                                   // its offset in data
};

noted_file write_records(std::size_t count, std::size_t size, uint32_t seed) {
  noted_file nf;
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  {
    codec::z::ostreambuf w(&sb);
    for (std::size_t i = 0; i < count; ++i) {
      nf.positions.emplace_back(w.get_block_start(), w.get_block_offset());
      nf.starts.push_back(nf.data.size());
      const std::string rec = record_like(size + (i * 37) % 500, seed + static_cast<uint32_t>(i));
      w.sputn(rec.data(), static_cast<std::streamsize>(rec.size()));
      nf.data += rec;
    }
  }
  nf.file = sb.str();
  return nf;
}

TEST(ZReader, PositionsReturnToNotedRecords) {
  const noted_file nf = write_records(40, 3000, 100);
  ASSERT_GE(parse_blocks(nf.file, prefix.size()).size(), 3u);
  for (std::size_t i : {0u, 1u, 5u, 10u, 11u, 23u, 39u}) {
    for (bool bytewise : {false, true}) {
      reader r(nf.file);
      r.buf->set_new_position(nf.positions[i].first, static_cast<unsigned int>(nf.positions[i].second));
      const std::string back = r.read_exact(nf.data.size() - nf.starts[i], bytewise ? 1 : 999);
      EXPECT_TRUE(back == nf.data.substr(nf.starts[i])) << i;
    }
  }
}

TEST(ZReader, ForwardInsideTheBlockSkipsAndBackReReads) {
  const noted_file nf = write_records(30, 3000, 200);
  // Records 0 to 10 lie in the first block.
  ASSERT_EQ(nf.positions[1].first, nf.positions[8].first);
  reader r(nf.file);
  std::string got(100, '\0');
  ASSERT_EQ(r.buf->sgetn(&got[0], 100), 100);
  EXPECT_EQ(r.buf->get_block_offset(), 100);
  EXPECT_EQ(r.buf->get_block_start(), nf.positions[1].first);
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
}

TEST(ZReader, BytesTakenThroughTheGetAreaCountTowardTheOffset) {
  const noted_file nf = write_records(8, 3000, 300);  // one block
  ASSERT_EQ(parse_blocks(nf.file, prefix.size()).size(), 1u);
  reader r(nf.file);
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

TEST(ZReader, APositionSetAfterTheEndTakesEffect) {
  const noted_file nf = write_records(20, 3000, 400);
  for (bool bytewise : {false, true}) {
    reader r(nf.file);
    EXPECT_EQ(r.read_exact(nf.data.size(), bytewise ? 1 : 512), nf.data);
    EXPECT_EQ(r.buf->sgetc(), EOF);
    r.buf->set_new_position(nf.positions[3].first, static_cast<unsigned int>(nf.positions[3].second));
    EXPECT_EQ(r.read_exact(nf.data.size() - nf.starts[3], bytewise ? 1 : 512), nf.data.substr(nf.starts[3]));
  }
}

// Readers over one stream buffer share the read-ahead area: whichever reads next gets the next
// block, with the bytes the other one read ahead.
TEST(ZReader, ReadersTakeTurnsOnOneStreamBuffer) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  std::vector<std::string> recs;
  {
    codec::z::ostreambuf w(&sb);
    for (int i = 0; i < 6; ++i) {
      recs.push_back(record_like(1000 + 100 * i, 500 + i));
      w.sputn(recs.back().data(), static_cast<std::streamsize>(recs.back().size()));
      w.pubsync();
    }
  }
  std::stringbuf in(sb.str());
  in.pubseekoff(static_cast<std::streamoff>(prefix.size()), std::ios_base::beg, std::ios_base::in);
  int left[100] = {0};
  codec::z::istreambuf a(&in, left, sizeof left);
  codec::z::istreambuf b(&in, left, sizeof left);
  for (int i = 0; i < 6; ++i) {
    codec::z::istreambuf& r = i % 2 ? b : a;
    std::string got(recs[i].size(), '\0');
    ASSERT_EQ(r.sgetn(&got[0], static_cast<std::streamsize>(got.size())), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, recs[i]) << i;
  }
}

pthread_mutex_t* z_reader_mutex(void* r) { return static_cast<codec::z::istreambuf*>(r)->get_streambuf_mutex(); }

TEST(ZReader, TheMutexIsHeldForEveryUnderlyingAccessAndReleasedOnErrors) {
  test_mutex m;
  const noted_file nf = write_records(30, 3000, 600);
  {
    reader r(nf.file);
    r.sb.mutex = &m.m;
    r.sb.handed = z_reader_mutex;
    r.sb.owner = r.buf.get();
    r.buf->set_streambuf_mutex(&m.m);
    EXPECT_EQ(r.read_exact(nf.data.size(), 4096), nf.data);
    r.buf->set_new_position(nf.positions[5].first, static_cast<unsigned int>(nf.positions[5].second));
    EXPECT_EQ(r.read_all(1), nf.data.substr(nf.starts[5]));
    EXPECT_GT(r.sb.accesses, 10);
    EXPECT_EQ(r.sb.unlocked_accesses, 0);
    EXPECT_TRUE(m.free());
  }
  reader bad(prefix + frame({zlib_compress("abc", 9)}));
  bad.buf->set_streambuf_mutex(&m.m);
  testing::internal::CaptureStdout();
  EXPECT_THROW(bad.read_all(1), codec::z::decompress_error);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(m.free());
  EXPECT_EQ(bad.buf->get_streambuf_mutex(), &m.m);
}

// Damaged input ends in a clean error or the end of the data: no crash, overrun or hang. Single-
// byte takes and runs alternate from one variant to the next.
void read_damaged(const std::string& file) {
  static int variant = 0;
  reader r(file);
  try {
    r.read_all(++variant % 2 ? 1 : 1000);
  } catch (const codec::z::decompress_error&) {
  }
}

TEST(ZReader, TruncatedAndCorruptedDataEndCleanly) {
  const noted_file nf = write_records(20, 2500, 700);
  const std::string& file = nf.file;
  const auto blocks = parse_blocks(file, prefix.size());
  ASSERT_GE(blocks.size(), 2u);
  testing::internal::CaptureStdout();
  // Cut inside and around each length field and at the end, then at steps through the data.
  for (const auto& b : blocks) {
    for (std::size_t n : {b.pos + 2, b.pos + 4, b.pos + 6, b.pos + 4 + b.len - 1}) read_damaged(file.substr(0, n));
  }
  for (std::size_t n = prefix.size(); n < file.size(); n += 601) read_damaged(file.substr(0, n));
  // Flip bits in each length field and at steps through the data.
  std::vector<std::size_t> spots;
  for (const auto& b : blocks) spots.insert(spots.end(), {b.pos, b.pos + 1, b.pos + 3, b.pos + 4, b.pos + 5});
  for (std::size_t pos = prefix.size(); pos < file.size(); pos += 263) spots.push_back(pos);
  for (std::size_t i = 0; i < spots.size(); ++i) {
    std::string bad = file;
    bad[spots[i]] = static_cast<char>(bad[spots[i]] ^ (i % 3 == 0 ? 0x80 : i % 3 == 1 ? 0x01 : 0xff));
    read_damaged(bad);
  }
  // A stream whose first blocks are too short to show its header.
  const std::string z = zlib_compress(nf.data.substr(0, 3000));
  for (const auto& cut : std::vector<std::vector<std::size_t>>{{0, 1, 2}, {1, 0, 3}, {0, 0}, {1}}) {
    read_damaged(prefix + frame(cut_stream(z, cut)));
  }
  // Length fields that claim up to the largest framed block, or nothing.
  for (const std::string& field : {std::string("\0\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                                   std::string("\0\x40\0\0", 4)}) {
    std::string bad = file;
    bad.replace(prefix.size(), 4, field);
    read_damaged(bad);
    read_damaged(prefix + field);
    read_damaged(prefix + field + field + field);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
