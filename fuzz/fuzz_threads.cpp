// Arbitrary items after the compiled header, read by several threads at once through one stream,
// which then reads ahead in chunks small enough for records to cross them, and by one thread
// alone. Nothing may crash, hang or leak whatever the items, and the threads must read the
// records one thread reads, each once, and stop with an error when it does, compressed data and
// status tokens inside it included.
//
// The number of threads (2 to 4) and the chunk size (16 bytes to 64 KiB) follow from the input's
// size, so that the seeds of fuzz_istream serve as they are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

namespace {

struct reading {
  std::vector<std::string> records;  // each re-encoded, sorted
  bool failed = false;
};

// The records of `file` read by `threads` threads through one stream; one thread is the calling
// one, more are the pool's, and the stream then reads ahead in chunks of `chunk` bytes.
reading read(const std::string& file, int threads, int64_t chunk) {
  static record_fuzz::pool& workers = *new record_fuzz::pool(4);  // never destroyed: its threads wait on it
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
        while (is >> record) mine.push_back(record_fuzz::encode(record));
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
