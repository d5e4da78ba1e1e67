// A pool of threads kept for the whole process, shared by the threaded stream tests and the fuzz
// targets that start several threads per run.
#ifndef THREAD_POOL_HPP
#define THREAD_POOL_HPP

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace threads_test {

// Threads kept for the whole process: a thread keeps its record-stream ID for life and IDs are
// never given back, so tests that run many times share these instead of starting their own.
class pool {
 public:
  explicit pool(int size) {
    for (int i = 0; i < size; ++i) m_threads.emplace_back([this, i] { serve(i); });
  }
  ~pool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  int size() const { return int(m_threads.size()); }

  // Runs job(i) on threads 0 to n - 1 at once and waits for them; `job` must not throw.
  void run(int n, const std::function<void(int)>& job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_job = &job;
    m_active = n;
    m_left = n;
    ++m_generation;
    m_start.notify_all();
    m_done.wait(lock, [&] { return m_left == 0; });
    m_job = nullptr;
  }

 private:
  void serve(int index) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_start.wait(lock, [&] { return m_stop || (m_generation != seen && index < m_active); });
        if (m_stop) return;
        seen = m_generation;
        job = m_job;
      }
      (*job)(index);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (--m_left == 0) m_done.notify_one();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_start, m_done;
  const std::function<void(int)>* m_job = nullptr;
  int m_active = 0, m_left = 0;
  uint64_t m_generation = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace threads_test

#endif  // THREAD_POOL_HPP
