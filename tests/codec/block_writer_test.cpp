// What the zlib and bzip2 block writers do alike: framing, thresholds, short writes, the
// destructor's failure path and the mutex hand-over, run over both codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "codec_test_util.hpp"

namespace {

using namespace codec_test;

template <class C>
class BlockWriter : public testing::Test {};
TYPED_TEST_SUITE(BlockWriter, codecs, codec_names);

// The public bases of each stream buffer.
static_assert(std::is_base_of_v<codec::ostreambuf, codec::z::ostreambuf>);
static_assert(std::is_base_of_v<codec::z::common, codec::z::ostreambuf>);
static_assert(std::is_base_of_v<std::streambuf, codec::z::istreambuf>);
static_assert(std::is_base_of_v<codec::z::common, codec::z::istreambuf>);
static_assert(std::is_base_of_v<codec::common_buffer, codec::z::common>);
static_assert(std::is_base_of_v<codec::ostreambuf, codec::bz::ostreambuf>);
static_assert(std::is_base_of_v<codec::bz::common, codec::bz::ostreambuf>);
static_assert(std::is_base_of_v<std::streambuf, codec::bz::istreambuf>);
static_assert(std::is_base_of_v<codec::bz::common, codec::bz::istreambuf>);
static_assert(std::is_base_of_v<codec::common_buffer, codec::bz::common>);

TYPED_TEST(BlockWriter, NothingWrittenPutsNothing) {
  std::stringbuf sb;
  {
    typename TypeParam::writer w(&sb);
    EXPECT_EQ(w.pubsync(), 0);
    EXPECT_EQ(w.pubsync(), 0);
  }
  EXPECT_TRUE(sb.str().empty());
}

TYPED_TEST(BlockWriter, OneRunAndSyncGiveOneBlock) {
  std::stringbuf sb;
  sb.sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  const std::string data = record_like(10000, 1);
  typename TypeParam::writer w(&sb);
  EXPECT_EQ(std::streamoff(w.get_block_start()), static_cast<std::streamoff>(prefix.size()));
  w.sputn(data.data(), 10000);
  EXPECT_EQ(w.get_block_offset(), 10000);
  EXPECT_EQ(sb.str().size(), prefix.size());
  EXPECT_EQ(w.pubsync(), 0);  // the run was taken in by the put, nothing was waiting
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, prefix.size());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].pos + 4 + blocks[0].len, file.size());
  EXPECT_EQ(file.substr(blocks[0].pos + 4, TypeParam::stream_start.size()), TypeParam::stream_start);
  EXPECT_EQ(TypeParam::inflate(file.substr(blocks[0].pos + 4)), data);
  EXPECT_EQ(std::streamoff(w.get_block_start()), static_cast<std::streamoff>(file.size()));
  EXPECT_EQ(w.get_block_offset(), 0);
}

TYPED_TEST(BlockWriter, StreamClosesOnceMoreThanTheThresholdIsTakenIn) {
  std::stringbuf sb;
  typename TypeParam::writer w(&sb);
  // Three runs reach the threshold, the fourth passes it.
  const std::size_t size = static_cast<std::size_t>(TypeParam::threshold / 3);
  const std::string run = record_like(size, 2);
  for (int i = 1; i <= 3; ++i) {
    w.sputn(run.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(w.get_block_offset(), static_cast<std::streamoff>(size * i));
  }
  EXPECT_TRUE(sb.str().empty());
  w.sputn(run.data(), static_cast<std::streamsize>(size));
  EXPECT_EQ(w.get_block_offset(), 0);
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(TypeParam::inflate(sb.str().substr(4)), run + run + run + run);
  EXPECT_EQ(std::streamoff(w.get_block_start()), static_cast<std::streamoff>(sb.str().size()));
}

TYPED_TEST(BlockWriter, ThresholdIsExclusive) {
  for (const std::streamoff size : {TypeParam::threshold, TypeParam::threshold + 1}) {
    const bool closes = size > TypeParam::threshold;
    std::stringbuf sb;
    typename TypeParam::writer w(&sb);
    const std::string run = record_like(static_cast<std::size_t>(size), 3);
    w.sputn(run.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(!sb.str().empty(), closes) << size;
    EXPECT_EQ(w.get_block_offset(), closes ? 0 : size);
  }
}

TYPED_TEST(BlockWriter, SingleBytesWaitInThePutAreaUntilItFills) {
  std::stringbuf sb;
  typename TypeParam::writer w(&sb);
  const std::string data = record_like(codec::buffer_size + 10, 4);
  for (std::size_t i = 0; i < codec::buffer_size; ++i) w.sputc(data[i]);
  EXPECT_TRUE(sb.str().empty());
  EXPECT_EQ(w.get_block_offset(), 0);
  for (std::size_t i = codec::buffer_size; i < data.size(); ++i) w.sputc(data[i]);  // overflow
  ASSERT_EQ(parse_blocks(sb.str(), 0).size(), 1u);
  EXPECT_EQ(w.pubsync(), 10);
  const auto blocks = parse_blocks(sb.str(), 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(TypeParam::inflate(sb.str().substr(4, blocks[0].len)) +
                TypeParam::inflate(sb.str().substr(blocks[1].pos + 4)),
            data);
}

// Each stream of a writer, the first and those after it, is the bytes that a new compressor at
// the same level makes of that stream's data: nothing of one stream carries into the next.
TYPED_TEST(BlockWriter, EveryStreamIsWhatANewCompressorMakesOfItsData) {
  std::stringbuf sb;
  typename TypeParam::writer w(&sb);
  std::vector<std::string> runs;
  for (uint32_t i = 0; i < 3; ++i) {
    runs.push_back(record_like(static_cast<std::size_t>(TypeParam::threshold) + 1 + 100 * i, 20 + i));
    w.sputn(runs.back().data(), static_cast<std::streamsize>(runs.back().size()));
  }
  runs.push_back("a short last stream");
  w.sputn(runs.back().data(), static_cast<std::streamsize>(runs.back().size()));
  w.pubsync();
  const std::string file = sb.str();
  const auto blocks = parse_blocks(file, 0);
  ASSERT_EQ(blocks.size(), runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(file.substr(blocks[i].pos + 4, blocks[i].len), TypeParam::compress(runs[i])) << "stream " << i;
}

// A block write that fails, in a take-in or in a sync, raises with the mutex handed back; that
// stream is lost and the writer goes on with a new one.
TYPED_TEST(BlockWriter, AShortWriteRaisesAndTheWriterGoesOn) {
  for (const bool in_sync : {false, true}) {
    SCOPED_TRACE(in_sync ? "sync" : "take-in");
    test_mutex m;
    probe_buf sb;
    sb.write_limit = 10;
    typename TypeParam::writer w(&sb);
    w.set_streambuf_mutex(&m.m);
    const std::string data = record_like(static_cast<std::size_t>(TypeParam::threshold) + 1, 7);
    w.sputc('a');  // waits in the put area
    try {
      if (in_sync) {
        w.sputn("bc", 2);
        w.pubsync();
      } else {
        w.sputn(data.data(), static_cast<std::streamsize>(data.size()));
      }
      ADD_FAILURE();
    } catch (const typename TypeParam::compress_error& e) {
      EXPECT_EQ(e.what(), TypeParam::short_write_text);
      EXPECT_EQ(e.stream, &w);
    }
    EXPECT_TRUE(m.free());
    EXPECT_EQ(w.get_streambuf_mutex(), &m.m);
    EXPECT_EQ(w.get_block_offset(), 0);
    sb.write_limit = std::string::npos;
    w.sputn("after", 5);
    w.pubsync();
    const std::string file = sb.str();
    ASSERT_EQ(file.size() >= 10, true);
    const auto blocks = parse_blocks(file, 10);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(TypeParam::inflate(file.substr(14)), "after");
    EXPECT_EQ(file.substr(14), TypeParam::compress("after"));  // a new stream, whatever the lost one left
    w.set_streambuf_mutex(nullptr);
  }
}

// The block is out, but the data may not be: the caller's stream must hear of it.
TYPED_TEST(BlockWriter, AFailedUnderlyingSyncFailsTheSync) {
  probe_buf sb;
  typename TypeParam::writer w(&sb);
  sb.sync_fails = true;
  w.sputn("some bytes", 10);
  EXPECT_EQ(w.pubsync(), -1);
  EXPECT_EQ(parse_blocks(sb.str(), 0).size(), 1u);
  sb.sync_fails = false;
  EXPECT_EQ(w.pubsync(), 0);
}

TYPED_TEST(BlockWriter, AFailureInTheDestructorIsOneLineOnStandardError) {
  test_mutex m;
  probe_buf sb;
  sb.write_limit = 3;
  testing::internal::CaptureStderr();
  {
    typename TypeParam::writer w(&sb);
    w.set_streambuf_mutex(&m.m);
    w.sputn("some bytes", 10);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(TypeParam::short_write_text), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(m.free());
}

TYPED_TEST(BlockWriter, TheMutexIsHeldForBlockWritesAndTheWholeSync) {
  using writer = typename TypeParam::writer;
  test_mutex m;
  probe_buf sb;
  {
    writer w(&sb);
    sb.mutex = &m.m;
    sb.handed = handed_mutex<writer>;
    sb.owner = &w;
    w.set_streambuf_mutex(&m.m);
    const std::string data = record_like(static_cast<std::size_t>(TypeParam::threshold) + 1, 8);
    w.sputn(data.data(), static_cast<std::streamsize>(data.size()));  // a block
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
  EXPECT_GE(sb.accesses, 6);
  EXPECT_GE(sb.syncs, 2);
  EXPECT_EQ(sb.unlocked_accesses, 0);
  EXPECT_EQ(sb.unlocked_syncs, 0);
  EXPECT_TRUE(m.free());
}

}  // namespace
