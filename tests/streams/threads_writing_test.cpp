// Several threads writing to one record stream: records are never interleaved and every record
// is delivered exactly once, in each thread's order. Also run under ThreadSanitizer (label
// "threads").
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace threads_test;

namespace {

// Writer threads each fill a record of their own and push it into one shared stream, in every
// combination of thread count and compression mode. A single reader then goes through the result,
// using the numbers in each record to check its contents and its place in its thread's sequence.
// Writing has to be over, and the stream destroyed, before the reading starts.
class ThreadedWriting : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ThreadedWriting, EveryRecordOnceAndWhole) {
  const int threads = std::get<0>(GetParam());
  const int compression = std::get<1>(GetParam());
  std::ostringstream out;
  {
    ostream os(out);
    os.setCompression(compression);
    os.setIntegrityChecks(k_crc32_integrity);
    // The threads use os and the test's other locals by reference, so they must have ended before
    // this scope does.
    run_threads(threads, [&](int t) {
      VORN record;
      for (int seq = 0; seq < k_records_per_thread; ++seq) {
        make_record(record, t, seq);
        os << record;
      }
      EXPECT_EQ(k_records_per_thread, os.getRecordsWritten());
    });
  }
  std::istringstream in(out.str());
  istream is(in);
  VORN record;
  std::map<int, int> next_seq;  // a thread's records keep their order
  int total = 0;
  // A failed check is reported as a warning on stderr while the record is still delivered, so the
  // captured text must be compared as well.
  testing::internal::CaptureStderr();
  while (is >> record) {
    ASSERT_TRUE(is_whole(record));
    const int t = record.getPhysicsEvent(0).getEventNo();
    EXPECT_EQ(next_seq[t], record.getPhysicsEvent(0).getRunNo());
    next_seq[t] = record.getPhysicsEvent(0).getRunNo() + 1;
    ++total;
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());  // no CRC failure
  // The total alone could hide one thread's loss behind another's repeat; the final loop checks
  // each thread's last number too.
  EXPECT_EQ(threads * k_records_per_thread, total);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(k_records_per_thread, next_seq[t]);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedWriting,
                         testing::Combine(testing::Values(2, 8),
                                          testing::Values(k_no_compression, k_z_compression, k_bz2_compression)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           // Gives names such as 8_threads_bzip2; gtest needs them unique and free
                           // of punctuation other than underscores.
                           const int compression = std::get<1>(info.param);
                           return std::to_string(std::get<0>(info.param)) + "_threads_" +
                                  (compression == k_z_compression     ? "zlib"
                                   : compression == k_bz2_compression ? "bzip2"
                                                                      : "plain");
                         });

}  // namespace
