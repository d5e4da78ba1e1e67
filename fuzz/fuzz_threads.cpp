// Arbitrary items after the compiled header, read by several threads at once through one stream,
// which then reads ahead in chunks small enough for records to cross them, and by one thread
// alone. Nothing may crash, hang or leak whatever the items. When the items hold no token that
// turns compression on, the threads must read the records one thread reads, each once, and stop
// with an error when it does. (Compressed data is read too, for safety, but not compared: with
// several threads a status token inside it takes effect late, a known limit of the threaded
// reading.)
//
// The number of threads (2 to 4) and the chunk size (16 bytes to 64 KiB) follow from the input's
// size, so that the seeds of fuzz_istream serve as they are.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

namespace {

constexpr int k_max_threads = 4;

// Threads that live as long as the process: a thread keeps its record-stream ID for life, and
// IDs are never given back, so each run cannot start threads of its own.
class pool {
 public:
  pool() {
    for (int i = 0; i < k_max_threads; ++i) m_threads.emplace_back([this, i] { serve(i); });
  }
  // Runs job(i) on threads 0 to n - 1 at once and waits for them.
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
        m_start.wait(lock, [&] { return m_generation != seen && index < m_active; });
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
  std::vector<std::thread> m_threads;
};

struct reading {
  std::vector<std::string> records;  // each re-encoded, sorted
  bool failed = false;
};

int32_t word_at(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

// Whether a status token that turns compression on lies among the plain items, walked as the
// reader walks them; what cannot be walked (a cut or negative size) ends the walk.
bool turns_compression_on(const uint8_t* data, size_t size) {
  size_t at = 0;
  bool crc = false;
  while (size - at >= 4) {
    const int32_t word = word_at(data + at);
    at += 4;
    if (word == 0) continue;
    if (word == 1) {
      if (size - at < 12) return false;
      const int32_t length = word_at(data + at);
      const int32_t flags = word_at(data + at + 8);
      if (length < 8) return false;
      if (flags & vorn_s::k_bits_compression) return true;
      crc = (flags & vorn_s::k_crc32_integrity) != 0;
      if (size - at - 4 < size_t(length)) return false;
      at += 4 + size_t(length);
      continue;
    }
    if (word < 0) return false;
    const size_t record = size_t(word) + (crc ? 4 : 0);
    if (size - at < record) return false;
    at += record;
  }
  return false;
}

std::string encode(vorn_s::VORN& record) {
  static thread_local std::ostringstream out;
  static thread_local vorn_s::ostream stream(out);
  out.str("");
  stream << record;
  return out.str();
}

// The records of `file` read by `threads` threads through one stream; one thread is the calling
// one, more are the pool's, and the stream then reads ahead in chunks of `chunk` bytes.
reading read(const std::string& file, int threads, int64_t chunk) {
  static pool& workers = *new pool;  // never destroyed: its threads wait on it to the end
  record_fuzz::run_buffer buffer;
  buffer.assign(file.data(), file.size(), 0);
  std::istream in(&buffer);
  reading r;
  try {
    vorn_s::istream is(in);
    std::mutex m;
    auto reader = [&](int) {
      std::vector<std::string> mine;
      bool failed = false;
      try {
        vorn_s::VORN record;
        while (is >> record) mine.push_back(encode(record));
      } catch (const std::runtime_error&) {
        failed = true;
      }
      std::lock_guard<std::mutex> lock(m);
      r.records.insert(r.records.end(), mine.begin(), mine.end());
      r.failed = r.failed || failed;
    };
    if (threads == 1) {
      reader(0);
    } else {
      vorn_s::detail::reading_paths::read_ahead_chunk(is, chunk);
      workers.run(threads, reader);
    }
  } catch (const std::runtime_error&) {
    r.failed = true;  // the header
  }
  std::sort(r.records.begin(), r.records.end());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string header = vorn_s::VORN::DocumentString();
  const std::string file = header + std::string(reinterpret_cast<const char*>(data), size);
  const int threads = 2 + int(size % 3);
  const int64_t chunk = int64_t(16) << ((size / 3) % 13);
  const reading alone = read(file, 1, 0);
  const reading together = read(file, threads, chunk);
  if (turns_compression_on(data, size)) return 0;
  // Items are dealt out in file order, so every record before the one that stopped the single
  // thread is read by one of the threads too; and the item that stopped it stops one of them.
  // Past it the other threads read on from where it left the input, which may give more records.
  const bool agree = alone.failed ? together.failed && std::includes(together.records.begin(), together.records.end(),
                                                                     alone.records.begin(), alone.records.end())
                                  : !together.failed && together.records == alone.records;
  if (!agree) {
    std::fprintf(stderr, "%d threads, chunks of %lld bytes: %zu records%s against %zu%s read by one thread\n",
                 threads, static_cast<long long>(chunk), together.records.size(), together.failed ? " and an error" : "",
                 alone.records.size(), alone.failed ? " and an error" : "");
    std::abort();
  }
  return 0;
}
