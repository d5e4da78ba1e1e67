// Several threads reading from one record stream: every record is delivered exactly once, and
// whole. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace threads_test;

namespace {

// Threads, and whether the file's header mismatches one tag (then every record goes through the
// sequencer, on each thread's copy of the file's codon tree).
class ThreadedReading : public testing::TestWithParam<std::tuple<int, bool>> {};

// A tag of an element the records do not hold, so that they read alike under either header.
const std::string k_compiled_tag = "<properties charge=\"int\" mass=\"float\" />";
const std::string k_mismatched_tag = "<properties charge=\"int\" mass=\"double\" />";

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_P(ThreadedReading, EveryRecordOnceAndWhole) {
  const int threads = std::get<0>(GetParam());
  const bool mismatched = std::get<1>(GetParam());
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
  std::string file = out.str();
  if (mismatched) {
    const size_t at = file.find(k_compiled_tag);
    ASSERT_NE(std::string::npos, at);
    file.replace(at, k_compiled_tag.size(), k_mismatched_tag);
  }
  std::istringstream in(file);
  testing::internal::CaptureStderr();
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
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, broken.load());
  ASSERT_EQ(size_t(records), seen.size());
  int expected = 0;
  for (int seq : seen) EXPECT_EQ(expected++, seq);
  // One for the stream's construction, and one per reading thread.
  EXPECT_EQ(mismatched ? threads + 1 : 0, count_of(warnings, "tag properties in input file does not match"));
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedReading, testing::Combine(testing::Values(2, 8), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return std::to_string(std::get<0>(info.param)) + "_threads" +
                                  (std::get<1>(info.param) ? "_mismatched_header" : "");
                         });

}  // namespace
