// Places handed to setPosition that do not name a record: position 0 (a default streamposition,
// and the place an output stream reports before its first record), input that cannot seek, a
// place past the end of the data, a skip that outlived the input, and the place a thread reports
// between a move and its next read. Each case runs on one thread, and on several threads while
// one of them moves the stream; each checks which records come, how often, whole, and the error.
// Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

using namespace vorn_s;
using threads_test::fifo;
using threads_test::make_record;
using threads_test::watchdog;

namespace {

constexpr int k_records = 300;
constexpr int k_threads = 4;
const char* const k_cannot_move = "vorn_s::istream::setPosition error - input stream cannot be repositioned!";

const std::vector<threads_test::file_mode> k_modes = threads_test::file_modes(k_records);
const int k_mode_count = int(k_modes.size());

// A mode's file, made once per test program: its bytes, the place each record begins as one
// reader reports it (by record number, from 1), and what the writer reported before record 1.
struct Input {
  std::string bytes;
  std::vector<streamposition> at;
  streamposition writer_first;
  std::string path;  // the bytes as a file
  ~Input() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

const Input& input_of(int mode) {
  static std::vector<Input> inputs(k_modes.size());
  Input& in = inputs[size_t(mode)];
  if (!in.bytes.empty()) return in;
  in.bytes = threads_test::write_file(k_modes[size_t(mode)], k_records, &in.writer_first);
  std::istringstream src(in.bytes);
  istream is(src);
  VORN record;
  in.at.resize(k_records + 1);
  while (is >> record) in.at[size_t(record.getPhysicsEvent(0).getRunNo())] = is.getPosition();
  in.path = testing::TempDir() + "positions_" + std::to_string(getpid()) + "_" + k_modes[size_t(mode)].name + ".vorn";
  std::ofstream(in.path, std::ios::binary).write(in.bytes.data(), std::streamsize(in.bytes.size()));
  return in;
}

// What the readers got: record numbers (-1 for a record that was not whole) in the order each
// thread read them, per pass, and the errors of the reads and of the moves.
class tally {
 public:
  // One read; false at the end of input or on an error.
  bool read(istream& is, VORN& record, int pass = 0, int* id = nullptr) {
    const std::optional<int> got = threads_test::read_one(is, record, m_mutex, m_read_errors);
    if (!got) return false;
    if (id) *id = *got;
    ++m_total;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen[pass].push_back(*got);
    return true;
  }
  // A move; its error, if any, is kept.
  void move(istream& is, const streamposition& to) {
    try {
      is.setPosition(to);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_move_errors.push_back(e.what());
    }
  }
  int total() const { return m_total.load(); }
  const std::vector<int>& seen(int pass) const { return m_seen[pass]; }
  // How often each record came in `pass`, by record number.
  std::vector<int> counts(int pass) const {
    std::vector<int> n(k_records + 1, 0);
    for (int id : m_seen[pass]) n[size_t(std::max(id, 0))] += 1;
    return n;
  }

  void expect_no_read_error() const { EXPECT_TRUE(m_read_errors.empty()) << m_read_errors.front(); }
  void expect_whole() const {
    for (const std::vector<int>& pass : m_seen)
      EXPECT_EQ(pass.end(), std::find(pass.begin(), pass.end(), -1)) << "a record read was not whole";
  }
  // The moves failed `n` times, each with the error of a move the input cannot make.
  void expect_move_errors(size_t n) const {
    EXPECT_EQ(n, m_move_errors.size());
    for (const std::string& e : m_move_errors) EXPECT_EQ(k_cannot_move, e);
  }
  // Pass `pass` gave records `from` to `to`, each once.
  void expect_range(int pass, int from, int to) const {
    const std::vector<int> n = counts(pass);
    for (int id = 1; id <= k_records; ++id)
      if (n[size_t(id)] != (id >= from && id <= to ? 1 : 0)) {
        ADD_FAILURE() << "pass " << pass << ": record " << id << " came " << n[size_t(id)] << " times, " << m_seen[pass].size()
                      << " records in all";
        return;
      }
  }
  // Pass `pass` of one thread gave records `from` to the last, in file order.
  void expect_rest_from(int pass, int from) const {
    expect_range(pass, from, k_records);
    ASSERT_FALSE(m_seen[pass].empty());
    EXPECT_EQ(from, m_seen[pass].front());
  }
  // Pass 0 is `runs` runs of reading from record 1 on, the last one to the end: record 1 came
  // `runs` times, no record more often than the one before it, and every record once at least.
  void expect_runs_from_start(int runs) const {
    const std::vector<int> n = counts(0);
    EXPECT_EQ(runs, n[1]) << "record 1";
    for (int id = 2; id <= k_records; ++id)
      if (n[size_t(id)] > n[size_t(id - 1)] || n[size_t(id)] == 0) {
        ADD_FAILURE() << "record " << id << " came " << n[size_t(id)] << " times, record " << id - 1 << " "
                      << n[size_t(id - 1)] << " times";
        return;
      }
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<int> m_seen[2];
  std::vector<std::string> m_read_errors, m_move_errors;
  std::atomic<int> m_total{0};
};

enum class kind { start_default, start_writer, pipe, past_end_memory, past_end_file, skip_past_end, moved_position };
enum class source { memory, file, pipe };

struct Case {
  kind what;
  int mode;
  int threads;
};

const char* name_of(kind k) {
  switch (k) {
    case kind::start_default: return "start_default";
    case kind::start_writer: return "start_writer";
    case kind::pipe: return "pipe";
    case kind::past_end_memory: return "past_end_memory";
    case kind::past_end_file: return "past_end_file";
    case kind::skip_past_end: return "skip_past_end";
    case kind::moved_position: return "moved_position";
  }
  return "?";
}

source source_of(kind k) {
  return k == kind::pipe ? source::pipe : k == kind::past_end_file ? source::file : source::memory;
}

// The stream's other threads read until the mover is done, then to the end; a reader that met
// the end of input looks again, since the mover may move the stream back.
void read_while_moving(istream& is, tally& t, const std::atomic<bool>& mover_done) {
  VORN record;
  for (;;) {
    while (t.read(is, record)) {
    }
    if (mover_done.load()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  while (t.read(is, record)) {
  }
}

// Thread 0 moves the stream to `to` after every `every` records it reads, `moves` times, while
// the others read; then every thread reads to the end.
void move_while_reading(istream& is, tally& t, int threads, int moves, int every, const streamposition& to) {
  std::atomic<bool> mover_done{false};
  threads_test::run_threads(threads, [&](int thread) {
    if (thread != 0) return read_while_moving(is, t, mover_done);
    VORN record;
    for (int m = 0; m < moves; ++m) {
      for (int i = 0; i < every && t.read(is, record);) ++i;
      t.move(is, to);
    }
    mover_done = true;
    while (t.read(is, record)) {
    }
  });
}

// ---- One thread

void one_thread(const Case& c, istream& is, tally& t) {
  const Input& in = input_of(c.mode);
  VORN record;
  int id = 0;
  switch (c.what) {
    case kind::start_default:
    case kind::start_writer: {
      const streamposition start = c.what == kind::start_default ? streamposition() : in.writer_first;
      EXPECT_EQ(0u, start.block_start);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.read(is, record));
      const streamposition third = is.getPosition();
      t.move(is, start);
      EXPECT_EQ(third, is.getPosition()) << "the place of the last record, until the next read";
      while (t.read(is, record, 1)) {
      }
      t.expect_move_errors(0);
      t.expect_range(0, 1, 3);
      t.expect_rest_from(1, 1);
      break;
    }
    case kind::pipe:
    case kind::past_end_memory: {
      // A pipe cannot seek, and a string buffer cannot seek past its end: reading goes on where
      // it was.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.read(is, record));
      const streamposition fifth = is.getPosition();
      if (c.what == kind::pipe) {
        t.move(is, in.at[2]);
        t.move(is, streamposition());
      } else {
        t.move(is, streamposition(in.bytes.size() + 100, 0, in.at[k_records].block_status));
      }
      t.expect_move_errors(c.what == kind::pipe ? 2 : 1);
      EXPECT_EQ(fifth, is.getPosition());
      while (t.read(is, record)) {
      }
      t.expect_range(0, 1, k_records);
      break;
    }
    case kind::past_end_file: {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.read(is, record));
      t.move(is, streamposition(in.bytes.size() + 100, 0, in.at[k_records].block_status));
      EXPECT_FALSE(t.read(is, record)) << "a place past the end is the end of input";
      t.move(is, in.at[7]);
      while (t.read(is, record, 1)) {
      }
      t.expect_move_errors(0);
      t.expect_range(0, 1, 5);
      t.expect_range(1, 7, k_records);
      break;
    }
    case kind::skip_past_end: {
      is.skip(k_records + 100);
      EXPECT_FALSE(t.read(is, record));
      t.move(is, in.at[5]);
      while (t.read(is, record, 1)) {
      }
      t.expect_move_errors(0);
      t.expect_range(0, 1, 0);
      t.expect_rest_from(1, 5);
      break;
    }
    case kind::moved_position: {
      // Pairs of records in differing parts of the mixed file.
      const int pairs[][2] = {{k_records / 10, k_records / 2},
                              {7 * k_records / 10, k_records / 10},
                              {k_records / 2, 9 * k_records / 10},
                              {1, k_records}};
      for (const auto& p : pairs) {
        t.move(is, in.at[size_t(p[0])]);
        ASSERT_TRUE(t.read(is, record, 0, &id));
        ASSERT_EQ(p[0], id);
        const streamposition last = is.getPosition();
        t.move(is, in.at[size_t(p[1])]);
        EXPECT_EQ(last, is.getPosition()) << p[0] << " then " << p[1];
        t.move(is, is.getPosition());
        ASSERT_TRUE(t.read(is, record, 0, &id));
        EXPECT_EQ(p[0], id) << "moved back after a move to " << p[1];
      }
      t.expect_move_errors(0);
      break;
    }
  }
}

// ---- Several threads, one of them (thread 0) moving the stream

void several_threads(const Case& c, istream& is, tally& t) {
  const Input& in = input_of(c.mode);
  std::atomic<bool> mover_done{false};
  threads_test::barrier met(c.threads);
  switch (c.what) {
    case kind::start_default:
    case kind::start_writer: {
      // Thread 0 moves the stream to the start after every 20 records it reads, 4 times.
      const int moves = 4;
      move_while_reading(is, t, c.threads, moves, 20, c.what == kind::start_default ? streamposition() : in.writer_first);
      t.expect_move_errors(0);
      t.expect_runs_from_start(moves + 1);
      break;
    }
    case kind::pipe:
    case kind::past_end_memory: {
      // Thread 0's moves fail; every record comes once.
      const streamposition past(in.bytes.size() + 100, 0, in.at[k_records].block_status);
      move_while_reading(is, t, c.threads, 3, 10, c.what == kind::pipe ? in.at[2] : past);
      t.expect_move_errors(3);
      t.expect_range(0, 1, k_records);
      break;
    }
    case kind::past_end_file: {
      // After thread 0's move past the end nothing more comes: what came is records 1 to n. The
      // others hold at a third of the file until the move, so that it falls amid the records.
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        if (thread != 0) {
          while (t.read(is, record))
            while (t.total() >= k_records / 3 && !mover_done.load()) std::this_thread::yield();
          return;
        }
        while (t.total() < 20 && t.read(is, record)) {
        }
        t.move(is, streamposition(in.bytes.size() + 100, 0, in.at[k_records].block_status));
        mover_done = true;
        while (t.read(is, record)) {
        }
      });
      t.expect_move_errors(0);
      const int last = int(t.seen(0).size());
      EXPECT_LT(last, k_records);
      t.expect_range(0, 1, last);
      break;
    }
    case kind::skip_past_end: {
      // Thread 0 skips more records than are left while the others read; after its move every
      // thread reads from record 5 on, thread 0 too.
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        if (thread == 0) is.skip(k_records + 100);
        while (t.read(is, record)) {
        }
        met.arrive_and_wait();
        if (thread == 0) t.move(is, in.at[5]);
        met.arrive_and_wait();
        while (t.read(is, record, 1)) {
        }
      });
      t.expect_move_errors(0);
      t.expect_range(1, 5, k_records);
      break;
    }
    case kind::moved_position: {
      // Thread 0 moves to another part of the file and then to the place it reports.
      threads_test::first_reads all(c.threads);
      int last = 0;
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        threads_test::first_read first(all);
        int id = 0;
        while (t.total() < 30 && t.read(is, record, 0, &id)) {
          if (thread == 0) last = id;
          first.arrive();
        }
        first.arrive();
        met.arrive_and_wait();
        if (thread == 0) {
          const streamposition mine = is.getPosition();
          t.move(is, in.at[size_t(k_records / 2)]);
          EXPECT_EQ(mine, is.getPosition());
          t.move(is, is.getPosition());
        }
        met.arrive_and_wait();
        while (t.read(is, record, 1)) {
        }
      });
      t.expect_move_errors(0);
      ASSERT_GT(last, 0);
      t.expect_range(1, last, k_records);
      break;
    }
  }
}

std::string case_name(const Case& c) {
  return std::string(name_of(c.what)) + "_" + k_modes[size_t(c.mode)].name + "_" + std::to_string(c.threads) + "_threads";
}

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

class Positions : public testing::TestWithParam<Case> {};

TEST_P(Positions, RecordsAndErrors) {
  const Case& c = GetParam();
  watchdog dog(case_name(c), std::chrono::seconds(120));
  const Input& in = input_of(c.mode);
  std::unique_ptr<fifo> pipe;
  std::unique_ptr<std::istream> src;
  switch (source_of(c.what)) {
    case source::memory: src.reset(new std::istringstream(in.bytes)); break;
    case source::file: src.reset(new std::ifstream(in.path, std::ios::binary)); break;
    case source::pipe:
      pipe.reset(new fifo(in.bytes));
      src.reset(new std::ifstream(pipe->path(), std::ios::binary));
      break;
  }
  {
    // Several threads read ahead in chunks that records cross.
    detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, 8192);
    istream is(*src);
    tally t;
    if (c.threads == 1)
      one_thread(c, is, t);
    else
      several_threads(c, is, t);
    // A pipe is read to its end, so that its writer can finish.
    if (pipe) {
      VORN record;
      while (t.read(is, record, 1)) {
      }
    }
    t.expect_no_read_error();
    t.expect_whole();
  }
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (kind k : {kind::start_default, kind::start_writer, kind::pipe, kind::past_end_memory, kind::past_end_file,
                 kind::skip_past_end, kind::moved_position})
    for (int mode = 0; mode < k_mode_count; ++mode)
      for (int threads : {1, k_threads}) all.push_back({k, mode, threads});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Moves, Positions, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return case_name(info.param); });

}  // namespace
