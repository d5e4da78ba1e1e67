// Several threads on one record stream: records are never interleaved and every record is
// delivered exactly once. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vorn_s.hpp"

using namespace vorn_s;

namespace {

// Each record's contents follow from the two numbers stored in it, so a reader can recompute what
// it should hold without a copy of the original. One test writes from several threads and reads
// back on one; the other writes on one thread and reads from several. Both start their threads
// through a common barrier, so that they contend for the one stream.
const int k_records_per_thread = 60;

// Record `seq` of thread `thread`: its size and contents follow from both numbers.
void make_record(VORN& record, int thread, int seq) {
  // The callers reuse one record, so the previous contents must go first. Thread 1, seq 2 gives
  // (31 + 34) % 90 = 65 strings of the letter 'd', with lengths cycling from 0 to 39. The varying
  // sizes make mixed-up records show.
  record.clear();
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(thread);
  e.setRunNo(seq);
  const int strings = (thread * 31 + seq * 17) % 90;
  for (int i = 0; i < strings; ++i)
    e.addDataVersionStrings(1).begin()->setText(std::string(size_t(i % 40), char('a' + (thread + seq) % 26)));
}

// Rebuilds the expected strings from the numbers the record itself carries, so it must use the
// same formulas as make_record. It can't notice a lost or repeated record; the tests count those.
bool is_whole(VORN& record) {
  const PhysicsEvent& e = record.getPhysicsEvent(0);
  const int thread = e.getEventNo(), seq = e.getRunNo();
  PhysicsEvent& p = record.getPhysicsEvent(0);
  const int strings = (thread * 31 + seq * 17) % 90;
  if (p.getDataVersionStrings().size() != strings) return false;
  for (int i = 0; i < strings; ++i)
    if (p.getDataVersionString(i).getText() != std::string(size_t(i % 40), char('a' + (thread + seq) % 26))) return false;
  return true;
}

// Starts `n` threads running f(index) at once and waits for them.
template <class F>
void run_threads(int n, F f) {
  // Each thread spins until all n have arrived, so early ones don't finish before the last has
  // started. The index is captured by value because the loop goes on changing t.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      f(t);
    });
  }
  for (std::thread& t : threads) t.join();
}

class ThreadedWriting : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ThreadedWriting, EveryRecordOnceAndWhole) {
  const int threads = std::get<0>(GetParam());
  const int compression = std::get<1>(GetParam());
  std::ostringstream out;
  {
    // The inner scope destroys the record stream before out is read, so that data still held in a
    // compressor gets written.
    ostream os(out);
    os.setCompression(compression);
    os.setIntegrityChecks(k_crc32_integrity);
    run_threads(threads, [&](int t) {
      VORN record;
      for (int seq = 0; seq < k_records_per_thread; ++seq) {
        make_record(record, t, seq);
        os << record;
      }
      // Checked while other threads may still be writing: the count expected is the calling
      // thread's own, not the stream's total.
      EXPECT_EQ(k_records_per_thread, os.getRecordsWritten());
    });
  }
  std::istringstream in(out.str());
  istream is(in);
  VORN record;
  std::map<int, int> next_seq;  // a thread's records keep their order
  int total = 0;
  testing::internal::CaptureStderr();
  while (is >> record) {
    ASSERT_TRUE(is_whole(record));
    const int t = record.getPhysicsEvent(0).getEventNo();
    // A thread not seen before starts at 0 in the map, so its first record must be seq 0; a gap,
    // repeat or swap then fails.
    EXPECT_EQ(next_seq[t], record.getPhysicsEvent(0).getRunNo());
    next_seq[t] = record.getPhysicsEvent(0).getRunNo() + 1;
    ++total;
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());  // no CRC failure
  EXPECT_EQ(threads * k_records_per_thread, total);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(k_records_per_thread, next_seq[t]);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedWriting,
                         testing::Combine(testing::Values(2, 8),
                                          testing::Values(k_no_compression, k_z_compression, k_bz2_compression)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           const int compression = std::get<1>(info.param);
                           return std::to_string(std::get<0>(info.param)) + "_threads_" +
                                  (compression == k_z_compression     ? "zlib"
                                   : compression == k_bz2_compression ? "bzip2"
                                                                      : "plain");
                         });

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
      // The thread number here only varies the contents; seq alone identifies a record.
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
    // Gathered locally and merged once under the lock, so the mutex doesn't serialise the reads
    // being tested.
    std::vector<int> mine;
    while (is >> record) {
      if (!is_whole(record)) ++broken;
      mine.push_back(record.getPhysicsEvent(0).getRunNo());
    }
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.insert(mine.begin(), mine.end());
  });
  EXPECT_EQ(0, broken.load());
  // The multiset keeps duplicates and sorts. If 5 came twice and 6 never, the size would still
  // match, but the loop below would find 5 where it expects 6.
  ASSERT_EQ(size_t(records), seen.size());
  int expected = 0;
  for (int seq : seen) EXPECT_EQ(expected++, seq);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadedReading, testing::Values(2, 8),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
