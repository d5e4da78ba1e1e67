// Helpers of the threaded record-stream tests: records whose contents follow from the thread and
// sequence number that made them, so that a reader can tell a whole record from a mixed one, a
// start line for threads, a pool of threads for tests that run many times, a reading of a stream
// to its end by several threads, a barrier, a watchdog that ends a case that hangs, and a pipe that
// carries a file.
#ifndef THREAD_SUPPORT_HPP
#define THREAD_SUPPORT_HPP

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/thread_pool.hpp"
#include "vorn_s.hpp"

namespace threads_test {

const int k_records_per_thread = 60;

// Record `seq` of thread `thread`: its size and contents follow from both numbers. A record with
// `big` bytes more ends in one string of that length, of bytes that do not compress, so that its
// compressed stream is as long as the record.
//
// The big bytes are an xorshift sequence, one 64-bit word per 8 bytes, lowest byte first. They
// are made and compared a word at a time: under the sanitizers every byte stored or compared one
// by one is a checked access, and the cut-file cases check megabytes of them per read.
inline uint64_t big_seed(int thread, int seq) { return uint64_t(thread) * 0x9E3779B97F4A7C15u + uint64_t(seq) + 1; }
inline uint64_t big_step(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}
inline uint64_t big_word(uint64_t x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(x);
#else
  return x;
#endif
}

inline std::string big_text(int thread, int seq, size_t big) {
  std::string text(big, '\0');
  uint64_t x = big_seed(thread, seq);
  size_t i = 0;
  for (; i + 8 <= big; i += 8) {
    x = big_step(x);
    const uint64_t w = big_word(x);
    std::memcpy(&text[i], &w, 8);
  }
  if (i < big) {
    const uint64_t w = big_word(big_step(x));
    std::memcpy(&text[i], &w, big - i);
  }
  return text;
}

// Whether `text` is big_text(thread, seq, big), without making it.
inline bool is_big_text(const std::string& text, int thread, int seq, size_t big) {
  if (text.size() != big) return false;
  uint64_t x = big_seed(thread, seq);
  size_t i = 0;
  for (; i + 8 <= big; i += 8) {
    x = big_step(x);
    uint64_t got;
    std::memcpy(&got, text.data() + i, 8);
    if (got != big_word(x)) return false;
  }
  if (i == big) return true;
  const uint64_t w = big_word(big_step(x));
  return std::memcmp(text.data() + i, &w, big - i) == 0;
}

// The `i`-th short string of record `seq` of thread `thread`: i % 40 times one letter.
inline size_t short_length(int i) { return size_t(i % 40); }
inline char short_letter(int thread, int seq) { return char('a' + (thread + seq) % 26); }
inline bool is_repeated(const std::string& text, size_t length, char letter) {
  return text.size() == length && text.find_first_not_of(letter) == std::string::npos;
}

inline void make_record(vorn_s::VORN& record, int thread, int seq, size_t big = 0) {
  record.clear();
  vorn_s::PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(thread);
  e.setRunNo(seq);
  const int strings = (thread * 31 + seq * 17) % 90;
  for (int i = 0; i < strings; ++i)
    e.addDataVersionStrings(1).begin()->setText(std::string(short_length(i), short_letter(thread, seq)));
  if (big > 0) e.addDataVersionStrings(1).begin()->setText(big_text(thread, seq, big));
}

// Walks the strings in order instead of by index, which steps through the list from its start.
inline bool is_whole(vorn_s::VORN& record, size_t big = 0) {
  if (record.getPhysicsEvents().size() != 1) return false;
  vorn_s::PhysicsEvent& p = record.getPhysicsEvent(0);
  const int thread = p.getEventNo(), seq = p.getRunNo();
  const int strings = (thread * 31 + seq * 17) % 90;
  if (p.getDataVersionStrings().size() != strings + (big > 0 ? 1 : 0)) return false;
  int i = 0;
  for (const vorn_s::DataVersionString& s : p.getDataVersionStrings()) {
    if (i < strings ? !is_repeated(s.getText(), short_length(i), short_letter(thread, seq))
                    : !is_big_text(s.getText(), thread, seq, big))
      return false;
    ++i;
  }
  return true;
}

// Settings changed before record `at` (1-based) is written.
struct change {
  int at, compression, integrity;
};

struct file_mode {
  const char* name;
  std::vector<change> changes;
};

// The layouts the threaded reading tests read, for files of `records` records.
inline std::vector<file_mode> file_modes(int records) {
  using namespace vorn_s;
  return {
      {"plain", {}},
      {"plain_crc", {{1, k_no_compression, k_crc32_integrity}}},
      {"zlib", {{1, k_z_compression, k_no_integrity}}},
      {"zlib_crc", {{1, k_z_compression, k_crc32_integrity}}},
      {"bzip2", {{1, k_bz2_compression, k_no_integrity}}},
      // Tokens inside compressed data: CRC-32s turned on and off, one codec for another, and
      // compression off and on again.
      {"mixed",
       {{1, k_z_compression, k_no_integrity},
        {records / 5, k_z_compression, k_crc32_integrity},
        {2 * records / 5, k_bz2_compression, k_crc32_integrity},
        {3 * records / 5, k_no_compression, k_no_integrity},
        {4 * records / 5, k_z_compression, k_no_integrity}}},
  };
}

// Records 1 to `count`: record `id` of thread id % 7 with sequence number id (and `big` bytes
// more), the changes made where they say; `first`, when given, gets the place the writer reports
// before record 1.
inline std::string write_records(int count, const std::vector<change>& changes, size_t big = 0,
                                 vorn_s::streamposition* first = nullptr) {
  std::ostringstream out;
  {
    vorn_s::ostream os(out);
    vorn_s::VORN record;
    for (int id = 1; id <= count; ++id) {
      for (const change& c : changes)
        if (c.at == id) {
          os.setIntegrityChecks(c.integrity);
          os.setCompression(c.compression);
        }
      if (id == 1 && first) *first = os.getPosition();
      make_record(record, id % 7, id, big);
      os << record;
    }
  }
  return out.str();
}

// Records 1 to `records` written under the changes of `mode`.
inline std::string write_file(const file_mode& mode, int records, vorn_s::streamposition* first = nullptr) {
  return write_records(records, mode.changes, 0, first);
}

// One read into `record` by one of the threads sharing `is`: the number of the record read (-1
// for one that is not whole), or nothing at the end of input or when the read threw, whose text
// `errors` then gets under `lock`.
inline std::optional<int> read_one(vorn_s::istream& is, vorn_s::VORN& record, std::mutex& lock,
                                   std::vector<std::string>& errors) {
  try {
    if (!(is >> record)) return std::nullopt;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> hold(lock);
    errors.push_back(e.what());
    return std::nullopt;
  }
  return is_whole(record) ? record.getPhysicsEvent(0).getRunNo() : -1;
}

// The bytes `make` gives, made once for every case of this test program: each case is a process
// of its own under ctest, so they are kept in a file named `name` beside the program, for this
// build of it, and read back by the cases after the first. A file is put in place whole or not
// at all; a case that finds none makes the bytes itself.
template <class F>
std::string input_made_once(const std::string& name, F make) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  struct stat st {};
  if (n <= 0 || ::stat("/proc/self/exe", &st) != 0) return make();
  const std::string program(exe, size_t(n));
  const std::string dir = program.substr(0, program.rfind('/') + 1) + "inputs";
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + program.substr(program.rfind('/') + 1) + "." + name + "." +
                           std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in && bytes << in.rdbuf() && !bytes.str().empty()) return bytes.str();
  }
  // Made anew: the files of earlier builds of the program go.
  const std::string stem = program.substr(program.rfind('/') + 1) + "." + name + ".";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string file = e->d_name;
      if (file.compare(0, stem.size(), stem) == 0 && dir + "/" + file != path &&
          file.find(".part") == std::string::npos)
        std::remove((dir + "/" + file).c_str());
    }
    ::closedir(d);
  }
  std::string bytes = make();
  const std::string part = path + "." + std::to_string(::getpid()) + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    if (!out) {
      std::remove(part.c_str());
      return bytes;
    }
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) std::remove(part.c_str());
  return bytes;
}

// Holds each of `n` threads until all have arrived; reusable.
class barrier {
 public:
  explicit barrier(int n) : m_n(n) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t generation = m_generation;
    if (++m_arrived == m_n) {
      m_arrived = 0;
      ++m_generation;
      m_all.notify_all();
      return;
    }
    m_all.wait(lock, [&] { return m_generation != generation; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_all;
  const int m_n;
  int m_arrived = 0;
  uint64_t m_generation = 0;
};

// Starts `n` threads running f(index) at once and waits for them. The first ones wait for the
// last to start asleep: a thread's start takes milliseconds under the sanitizers, and threads
// spinning meanwhile take the processors from the one starting them.
template <class F>
void run_threads(int n, F f) {
  barrier started(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      started.arrive_and_wait();
      f(t);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Holds each of `threads` threads after its first read until every one has read once, so that
// the stream's read-ahead or its units, which start once two threads read, then run whatever
// the threads' timing. One first_read per thread, arriving after each of its reads.
class first_reads {
 public:
  explicit first_reads(int threads) : m_all(threads) {}
  void arrive() { m_all.arrive_and_wait(); }

 private:
  barrier m_all;
};

class first_read {
 public:
  explicit first_read(first_reads& all) : m_all(all) {}
  void arrive() {
    if (m_arrived) return;
    m_arrived = true;
    m_all.arrive();
  }

 private:
  first_reads& m_all;
  bool m_arrived = false;
};

// Ends the test process with a clear failure when a case has not finished in time: a thread
// stuck in a stream cannot be stopped from outside.
class watchdog {
 public:
  watchdog(std::string what, std::chrono::seconds limit) : m_what(std::move(what)) {
    m_thread = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_done_cv.wait_for(lock, limit, [this] { return m_done; })) {
        std::fprintf(stderr, "FAILED: %s did not finish within %lld s; a thread waits forever\n", m_what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_done_cv.notify_all();
    m_thread.join();
  }

 private:
  std::string m_what;
  std::mutex m_mutex;
  std::condition_variable m_done_cv;
  bool m_done = false;
  std::thread m_thread;
};

// What a reading of a stream by several threads gave, and how it ended.
struct reading_outcome {
  std::vector<int> seqs;      // the records' sequence numbers, over all threads, sorted
  int broken = 0;             // records not whole
  bool out_of_order = false;  // a thread's records not in file order
  std::multiset<std::string> errors;
  int after = 0;  // records a thread read once more after its error or its end of input
  std::multiset<std::string> again;  // what that read once more threw
};

// Reads `is` with `threads` threads of `workers` until each meets the end of the input or an
// error, and then once more. Each thread waits after its first read until every thread has read
// once, so that the read-ahead or the units run whatever the threads' timing.
inline reading_outcome read_to_end(vorn_s::istream& is, pool& workers, int threads, size_t big = 0) {
  reading_outcome o;
  std::mutex guard;
  first_reads primed(threads);
  workers.run(threads, [&](int) {
    vorn_s::VORN record;
    std::vector<int> mine;
    first_read arrival(primed);
    std::string error, again;
    int broken = 0, after = 0;
    try {
      for (;;) {
        const bool got = bool(is >> record);
        arrival.arrive();
        if (!got) break;
        if (!is_whole(record, big)) ++broken;
        mine.push_back(record.getPhysicsEvent(0).getRunNo());
      }
    } catch (const std::exception& e) {
      arrival.arrive();
      error = e.what();
    }
    try {
      if (is >> record) ++after;
    } catch (const std::exception& e) {
      again = e.what();
    }
    std::lock_guard<std::mutex> lock(guard);
    if (!std::is_sorted(mine.begin(), mine.end())) o.out_of_order = true;
    o.seqs.insert(o.seqs.end(), mine.begin(), mine.end());
    o.broken += broken;
    o.after += after;
    if (!error.empty()) o.errors.insert(error);
    if (!again.empty()) o.again.insert(again);
  });
  std::sort(o.seqs.begin(), o.seqs.end());
  return o;
}

// The bytes of a file, through a pipe: a writer thread feeds a FIFO that the reader opens.
class fifo {
 public:
  explicit fifo(const std::string& bytes) {
    // A reader that stops early makes the writer's writes fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    m_path = testing::TempDir() + "threads_" + std::to_string(getpid()) + "_" + std::to_string(s_next++) + ".fifo";
    if (mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    m_writer = std::thread([this, &bytes] {
      std::ofstream out(m_path, std::ios::binary);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    });
  }
  ~fifo() {
    m_writer.join();
    std::remove(m_path.c_str());
  }
  const std::string& path() const { return m_path; }

 private:
  static inline int s_next = 0;
  std::string m_path;
  std::thread m_writer;
};

}  // namespace threads_test

#endif  // THREAD_SUPPORT_HPP
