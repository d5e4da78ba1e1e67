// Thread IDs: one per thread, unique in the whole process, never more than max_threads - 1.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_s_base.hpp"

namespace vorn_s {
namespace {

TEST(ThreadIds, ManyThreadsGetUniqueStableIds) {
  constexpr int kThreads = 48;
  std::vector<int> first(kThreads), second(kThreads), stored(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      // The count starts at 48 and a thread leaves the spin only when the last one has counted
      // itself, so the first calls to getID overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();  // all ask at once
      first[t] = threads::getID();
      second[t] = threads::getID();
      stored[t] = threads::ID;
    });
  for (auto& th : pool) th.join();
  // Asked after the join: if this thread had no ID until now, one reused from an ended thread
  // would be found in ids below.
  const int mine = threads::getID();
  std::set<int> ids(first.begin(), first.end());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(ids.count(mine), 0u);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(first[t], 1);
    EXPECT_LE(first[t], threads::max_threads - 1);
    EXPECT_EQ(second[t], first[t]);
    EXPECT_EQ(stored[t], first[t]);
  }
  EXPECT_EQ(threads::getID(), mine);
}

// Runs in a fresh process: takes every ID there is, then asks from further threads.
void exhaust_ids() {
  const int first = threads::getID();
  int second = 0;
  std::thread([&] { second = threads::getID(); }).join();
  const int again = threads::getID();
  int last = second;
  // Two IDs are taken, so n starts at 3. Each thread ends before the next starts, so last reaches
  // 998 only if ended threads' IDs are not given out again.
  for (int n = 3; n <= threads::max_threads - 1; ++n)
    std::thread([&] { last = threads::getID(); }).join();
  int refused = 0;
  // Starts at -1 so that a printed 0 must have been read from a refused thread.
  int id_after = -1;
  for (int n = 0; n < 2; ++n)
    std::thread([&] {
      // The second attempt shows that a refusal repeats within one thread: 2 threads times 2
      // attempts gives refused=4.
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          threads::getID();
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) == "vorn_s::threads::getID - thread count exceeds max_threads")
            ++refused;
        }
      }
      id_after = threads::ID;
    }).join();
  // EXPECT_EXIT matches its pattern against stderr, so the results go there.
  std::fprintf(stderr, "first=%d second=%d again=%d last=%d refused=%d id_after=%d\n", first,
               second, again, last, refused, id_after);
  std::fflush(stderr);
  std::exit(0);
}

TEST(ThreadIdsDeathTest, The999thThreadIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no ID given yet
  EXPECT_EXIT(exhaust_ids(), ::testing::ExitedWithCode(0),
              "first=1 second=2 again=1 last=998 refused=4 id_after=0");
}

}  // namespace
}  // namespace vorn_s
