// Several threads reading from one record stream: every record is delivered exactly once, and
// whole. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace threads_test;

namespace {

class ThreadedReading : public testing::TestWithParam<int> {};

TEST_P(ThreadedReading, EveryRecordOnceAndWhole) {
  const int threads = GetParam();
  const int records = 8 * k_records_per_thread;
  std::ostringstream out;
  {
    ostream os(out);
    os.setIntegrityChecks(k_crc32_integrity);
    VORN record;
    for (int seq = 0; seq < records; ++seq) {
      make_record(record, seq % 7, seq);
      os << record;
    }
  }
  std::istringstream in(out.str());
  istream is(in);
  std::mutex seen_mutex;
  std::multiset<int> seen;
  std::atomic<int> broken{0};
  run_threads(threads, [&](int) {
    VORN record;
    std::vector<int> mine;
    while (is >> record) {
      if (!is_whole(record)) ++broken;
      mine.push_back(record.getPhysicsEvent(0).getRunNo());
    }
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.insert(mine.begin(), mine.end());
  });
  EXPECT_EQ(0, broken.load());
  ASSERT_EQ(size_t(records), seen.size());
  int expected = 0;
  for (int seq : seen) EXPECT_EQ(expected++, seq);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedReading, testing::Values(2, 8),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
