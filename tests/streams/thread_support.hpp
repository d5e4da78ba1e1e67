// Helpers of the threaded record-stream tests: records whose contents follow from the thread and
// sequence number that made them, so that a reader can tell a whole record from a mixed one, and
// a start line for threads.
#ifndef THREAD_SUPPORT_HPP
#define THREAD_SUPPORT_HPP

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vorn_s.hpp"

namespace threads_test {

const int k_records_per_thread = 60;

// Record `seq` of thread `thread`: its size and contents follow from both numbers.
inline void make_record(vorn_s::VORN& record, int thread, int seq) {
  record.clear();
  vorn_s::PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(thread);
  e.setRunNo(seq);
  const int strings = (thread * 31 + seq * 17) % 90;
  for (int i = 0; i < strings; ++i)
    e.addDataVersionStrings(1).begin()->setText(std::string(size_t(i % 40), char('a' + (thread + seq) % 26)));
}

inline bool is_whole(vorn_s::VORN& record) {
  const vorn_s::PhysicsEvent& e = record.getPhysicsEvent(0);
  const int thread = e.getEventNo(), seq = e.getRunNo();
  vorn_s::PhysicsEvent& p = record.getPhysicsEvent(0);
  const int strings = (thread * 31 + seq * 17) % 90;
  if (p.getDataVersionStrings().size() != strings) return false;
  for (int i = 0; i < strings; ++i)
    if (p.getDataVersionString(i).getText() != std::string(size_t(i % 40), char('a' + (thread + seq) % 26))) return false;
  return true;
}

// Starts `n` threads running f(index) at once and waits for them.
template <class F>
void run_threads(int n, F f) {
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

}  // namespace threads_test

#endif  // THREAD_SUPPORT_HPP
