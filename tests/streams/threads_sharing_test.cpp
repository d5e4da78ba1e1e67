// Threads sharing one input stream the ways programs share it: a thread that stops early, ends,
// pauses, starts late, waves of short-lived threads, a pool whose tasks are one read each, and
// rewinds by the readers, by new threads or by a thread that then does not read. Whatever each
// thread does between its reads, every record arrives once and whole. Each case ends by a
// watchdog instead of hanging the suite. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using threads_test::fifo;
using threads_test::make_record;
using threads_test::watchdog;

namespace {

constexpr int k_records = 2000;

using Mode = threads_test::file_mode;
const std::vector<Mode> k_modes = threads_test::file_modes(k_records);

const std::string& file_of(const Mode& mode) {
  static std::vector<std::string> files(k_modes.size());
  std::string& file = files[size_t(&mode - k_modes.data())];
  if (file.empty())
    file = threads_test::input_made_once(std::string("sharing_") + mode.name,
                                         [&] { return threads_test::write_file(mode, k_records); });
  return file;
}

// Where the first record begins, as one reader of the same bytes reports it.
streamposition first_position(const std::string& file) {
  std::istringstream in(file);
  istream is(in);
  VORN record;
  is >> record;
  return is.getPosition();
}

// The records each pass delivered, whether each was whole, and the errors thrown.
class tally {
 public:
  // One read into `record`, counted in `pass`; false at the end of input or on an error.
  bool read(istream& is, VORN& record, int pass = 0) {
    const std::optional<int> id = threads_test::read_one(is, record, m_mutex, m_errors);
    if (!id) return false;
    ++m_total;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen[pass].push_back(*id);
    return true;
  }
  int total() const { return m_total.load(); }

  // Pass `pass` gave each record once and whole: all of them (`all`), or some (a pass stopped).
  void expect_once(int pass, bool all) {
    std::vector<int> seen = m_seen[pass];
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(m_errors.empty()) << m_errors.front();
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), -1)) << "a record read was not whole";
    EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end())) << "a record came twice in pass " << pass;
    if (!all) return;
    ASSERT_EQ(size_t(k_records), seen.size()) << "pass " << pass << " lost or repeated records";
    for (int i = 0; i < k_records; ++i)
      if (seen[size_t(i)] != i + 1) {
        ADD_FAILURE() << "record " << i + 1 << " missing from pass " << pass;
        break;
      }
  }
  size_t count(int pass) const { return m_seen[pass].size(); }

 private:
  std::mutex m_mutex;
  std::vector<int> m_seen[2];
  std::vector<std::string> m_errors;
  std::atomic<int> m_total{0};
};

// Waits, yielding the processor, until `done` holds.
template <class F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct Run {
  istream& is;
  tally& t;
  int threads;
  int variant;  // varies the places of stops and pauses between repeats
  const std::string& file;
};

// ---- Behaviours

// Thread 0 stops after k records; it stays, idle, or its thread ends, while the others read on.
void stop_early(Run& r, bool thread_ends) {
  const int k = 1 + (r.variant * 397) % (k_records - 1);
  std::atomic<int> finished{0};
  threads_test::run_threads(r.threads, [&](int t) {
    VORN record;
    int n = 0;
    while ((t != 0 || n < k) && r.t.read(r.is, record)) ++n;
    if (t == 0 && !thread_ends) wait_until([&] { return finished.load() == r.threads - 1; });
    if (t != 0) ++finished;
  });
  r.t.expect_once(0, true);
}

// Thread 0 pauses after some records until the others have read on a good way.
void pause_resume(Run& r) {
  const int k = 1 + (r.variant * 211) % (k_records / 2);
  std::atomic<int> finished{0};
  threads_test::run_threads(r.threads, [&](int t) {
    VORN record;
    int n = 0;
    while (r.t.read(r.is, record)) {
      if (t == 0 && ++n == k) {
        const int at = r.t.total();
        wait_until([&] { return r.t.total() >= at + k_records / 4 || finished.load() > 0; });
      }
    }
    if (t != 0) ++finished;
  });
  r.t.expect_once(0, true);
}

// The last thread starts once the others have read a third of the file.
void late_start(Run& r) {
  std::atomic<int> finished{0};
  threads_test::run_threads(r.threads, [&](int t) {
    if (t == r.threads - 1) wait_until([&] { return r.t.total() >= k_records / 3 || finished.load() > 0; });
    VORN record;
    while (r.t.read(r.is, record)) {
    }
    ++finished;
  });
  r.t.expect_once(0, true);
}

// Waves of `threads` short-lived threads, each reading 1 to 40 records and ending; the next wave
// starts once the last has ended.
void waves(Run& r) {
  std::atomic<bool> ended{false};
  for (int wave = 0; !ended.load(); ++wave) {
    std::vector<std::thread> threads;
    for (int i = 0; i < r.threads; ++i)
      threads.emplace_back([&, wave, i] {
        const int n = 1 + (wave * 131 + i * 17 + r.variant * 7) % 40;
        VORN record;
        for (int k = 0; k < n; ++k)
          if (!r.t.read(r.is, record)) {
            ended = true;
            return;
          }
      });
    for (std::thread& t : threads) t.join();
  }
  r.t.expect_once(0, true);
}

// A pool of workers whose tasks are one read each; a task is handed out for every record read,
// to whichever worker takes it, until a read meets the end.
void pool_tasks(Run& r) {
  std::mutex m;
  std::condition_variable cv;
  int tasks = r.threads;
  bool done = false;
  threads_test::run_threads(r.threads, [&](int) {
    VORN record;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return tasks > 0 || done; });
        if (tasks == 0) return;
        --tasks;
      }
      const bool got = r.t.read(r.is, record);
      std::lock_guard<std::mutex> lock(m);
      if (!got)
        done = true;
      else if (!done)
        ++tasks;
      cv.notify_all();
    }
  });
  r.t.expect_once(0, true);
}

// Pass 1 reads some records; thread 0 moves the stream back to the first record; pass 2 reads
// the whole file. Thread 0 reads on with the others, or moves the stream and reads no more.
void two_passes(Run& r, bool mover_reads_on) {
  const streamposition first = first_position(r.file);
  const int stop_at = 50 + (r.variant * 149) % 400;
  threads_test::barrier met(r.threads);
  std::atomic<bool> moved{false};
  threads_test::run_threads(r.threads, [&](int t) {
    VORN record;
    while (r.t.total() < stop_at && r.t.read(r.is, record, 0)) {
    }
    met.arrive_and_wait();
    if (t == 0) {
      r.is.setPosition(first);
      moved = true;
      if (!mover_reads_on) return;
    }
    wait_until([&] { return moved.load(); });
    while (r.t.read(r.is, record, 1)) {
    }
  });
  r.t.expect_once(0, false);
  EXPECT_GE(r.t.count(0), size_t(stop_at));
  r.t.expect_once(1, true);
}

// The idle readers of pass 1 stay while a thread that never read moves the stream and new
// threads read pass 2.
void two_passes_new_threads(Run& r) {
  const streamposition first = first_position(r.file);
  const int stop_at = 50 + (r.variant * 149) % 400;
  threads_test::barrier met(r.threads + 1);
  std::atomic<bool> finished{false};
  std::thread idle([&] {
    threads_test::run_threads(r.threads, [&](int) {
      VORN record;
      while (r.t.total() < stop_at && r.t.read(r.is, record, 0)) {
      }
      met.arrive_and_wait();
      wait_until([&] { return finished.load(); });
    });
  });
  met.arrive_and_wait();
  std::thread mover([&] { r.is.setPosition(first); });
  mover.join();
  threads_test::run_threads(r.threads, [&](int) {
    VORN record;
    while (r.t.read(r.is, record, 1)) {
    }
  });
  finished = true;
  idle.join();
  r.t.expect_once(0, false);
  r.t.expect_once(1, true);
}

enum class behaviour { stop_early, thread_ends, pause_resume, late_start, waves, pool_tasks, rewind_same, rewind_new, rewind_retire };
enum class input { memory, file, pipe };

struct Case {
  behaviour what;
  int mode;  // index in k_modes
  int threads;
  input from;
};

const char* name_of(behaviour b) {
  switch (b) {
    case behaviour::stop_early: return "stop_early";
    case behaviour::thread_ends: return "thread_ends";
    case behaviour::pause_resume: return "pause_resume";
    case behaviour::late_start: return "late_start";
    case behaviour::waves: return "waves";
    case behaviour::pool_tasks: return "pool_tasks";
    case behaviour::rewind_same: return "rewind_same_threads";
    case behaviour::rewind_new: return "rewind_new_threads";
    case behaviour::rewind_retire: return "rewind_reader_retires";
  }
  return "?";
}
const char* name_of(input i) { return i == input::memory ? "memory" : i == input::file ? "file" : "pipe"; }

std::string case_name(const Case& c) {
  return std::string(name_of(c.what)) + "_" + k_modes[c.mode].name + "_" + std::to_string(c.threads) + "_threads_" +
         name_of(c.from);
}

void run_case(const Case& c, int variant) {
  const std::string& file = file_of(k_modes[c.mode]);
  std::unique_ptr<std::istream> in;
  std::unique_ptr<fifo> pipe;
  std::string path;
  if (c.from == input::memory) {
    in.reset(new std::istringstream(file));
  } else if (c.from == input::file) {
    path = testing::TempDir() + "sharing_" + std::to_string(getpid()) + ".vorn";
    std::ofstream(path, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    in.reset(new std::ifstream(path, std::ios::binary));
  } else {
    pipe.reset(new fifo(file));
    in.reset(new std::ifstream(pipe->path(), std::ios::binary));
  }
  {
    istream is(*in);
    tally t;
    Run r{is, t, c.threads, variant, file};
    switch (c.what) {
      case behaviour::stop_early: stop_early(r, false); break;
      case behaviour::thread_ends: stop_early(r, true); break;
      case behaviour::pause_resume: pause_resume(r); break;
      case behaviour::late_start: late_start(r); break;
      case behaviour::waves: waves(r); break;
      case behaviour::pool_tasks: pool_tasks(r); break;
      case behaviour::rewind_same: two_passes(r, true); break;
      case behaviour::rewind_new: two_passes_new_threads(r); break;
      case behaviour::rewind_retire: two_passes(r, false); break;
    }
  }
  in.reset();
  if (!path.empty()) std::remove(path.c_str());
}

std::vector<Case> cases() {
  std::vector<Case> all;
  const behaviour every[] = {behaviour::stop_early, behaviour::thread_ends, behaviour::pause_resume,
                             behaviour::late_start, behaviour::waves,       behaviour::pool_tasks,
                             behaviour::rewind_same, behaviour::rewind_new,  behaviour::rewind_retire};
  const int modes = int(k_modes.size());
  for (behaviour b : every)
    for (int mode = 0; mode < modes; ++mode)
      for (int threads : {2, 8}) all.push_back({b, mode, threads, input::memory});
  // Many threads at once, on the compressed files.
  for (behaviour b : {behaviour::waves, behaviour::pool_tasks, behaviour::rewind_same})
    for (int mode : {2, 4, 5}) all.push_back({b, mode, 16, input::memory});
  // The caller's buffer a file buffer, and a pipe that cannot seek (no rewinds there).
  for (behaviour b : {behaviour::stop_early, behaviour::pool_tasks, behaviour::rewind_same, behaviour::rewind_new})
    for (int mode : {0, 2, 5}) all.push_back({b, mode, 4, input::file});
  for (behaviour b : {behaviour::stop_early, behaviour::thread_ends, behaviour::pool_tasks, behaviour::waves})
    for (int mode : {0, 3, 4, 5}) all.push_back({b, mode, 4, input::pipe});
  return all;
}

class SharedReading : public testing::TestWithParam<Case> {};

TEST_P(SharedReading, EveryRecordOnceAndWhole) {
  const Case& c = GetParam();
  watchdog dog(case_name(c), std::chrono::seconds(240));
  for (int variant = 0; variant < 3 && !HasFailure(); ++variant) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    run_case(c, variant);
  }
}

INSTANTIATE_TEST_SUITE_P(Behaviours, SharedReading, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return case_name(info.param); });

// A pipe carrying a valid file that turns compression off inside it reads as the file does:
// the bytes the decompressor read past its last block begin the plain data after it.
TEST(SharedReadingPipe, CompressionOffMidFileOneThread) {
  watchdog dog("CompressionOffMidFileOneThread", std::chrono::seconds(120));
  const std::string& file = file_of(k_modes[5]);
  fifo pipe(file);
  std::ifstream in(pipe.path(), std::ios::binary);
  istream is(in);
  tally t;
  VORN record;
  while (t.read(is, record)) {
  }
  t.expect_once(0, true);
}

}  // namespace
