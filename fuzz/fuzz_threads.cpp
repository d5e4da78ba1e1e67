// Arbitrary items after the compiled header, read by several threads at once through one stream,
// which then reads ahead in chunks small enough for records to cross them, and by one thread
// alone. Nothing may crash, hang or leak whatever the items, and the threads must read the
// records one thread reads, each once, and stop with an error when it does, compressed data and
// status tokens inside it included.
//
// The number of threads (2 to 4) and the chunk size (16 bytes to 64 KiB) follow from the input's
// size, and its last two bytes decide how far each thread reads before it stops for good, and
// whether the stream is then moved back to its first record and read again by every thread, so
// that the seeds of fuzz_istream serve as they are. A thread that stops strands nothing: the
// others read every record it did not take. After the move, the threads read what one thread
// reads from that place.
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

// How the threads read: thread t stops for good after stops[t] records (negative: never), and
// with `rewind`, once they all stopped the stream moves to `first` and every thread reads on.
struct plan {
  int stops[4] = {-1, -1, -1, -1};
  bool rewind = false;
  vorn_s::streamposition first;
};

void sorted(reading& r) { std::sort(r.records.begin(), r.records.end()); }

// The records of `file` read by `threads` threads through one stream; one thread is the calling
// one, more are the pool's, and the stream then reads ahead in chunks of `chunk` bytes. With a
// plan, `before` gets what the threads read before the move.
reading read(const std::string& file, int threads, int64_t chunk, const plan* how = nullptr,
             reading* before = nullptr) {
  static record_fuzz::pool& workers = *new record_fuzz::pool(4);  // never destroyed: its threads wait on it
  record_fuzz::run_buffer buffer;
  buffer.assign(file.data(), file.size(), 0);
  std::istream in(&buffer);
  reading r;
  try {
    vorn_s::istream is(in);
    std::mutex m;
    auto reader = [&](reading& into, int limit) {
      std::vector<std::string> mine;
      bool failed = false;
      try {
        vorn_s::VORN record;
        while (limit != 0 && is >> record) {
          mine.push_back(record_fuzz::encode(record));
          if (limit > 0) --limit;
        }
      } catch (const std::runtime_error&) {
        failed = true;
      }
      std::lock_guard<std::mutex> lock(m);
      into.records.insert(into.records.end(), mine.begin(), mine.end());
      into.failed = into.failed || failed;
    };
    if (threads == 1) {
      reader(r, -1);
    } else {
      vorn_s::detail::switch_scope<std::int64_t> chunks(vorn_s::detail::stream_switches::read_ahead_chunk, chunk);
      if (!how) {
        workers.run(threads, [&](int) { reader(r, -1); });
      } else if (!how->rewind) {
        workers.run(threads, [&](int t) { reader(r, how->stops[t]); });
        // The records a stopped thread did not take are still there for a thread that comes.
        reader(r, -1);
      } else {
        workers.run(threads, [&](int t) { reader(*before, how->stops[t]); });
        try {
          is.setPosition(how->first);
        } catch (const std::runtime_error&) {
          r.failed = true;
        }
        if (!r.failed) workers.run(threads, [&](int) { reader(r, -1); });
      }
    }
  } catch (const std::runtime_error&) {
    r.failed = true;  // the header
  }
  sorted(r);
  return r;
}

// Runs f(stream) on a stream of its own over `file`; false when the header or f throws.
template <class F>
bool alone_on(const std::string& file, F f) {
  record_fuzz::run_buffer buffer;
  buffer.assign(file.data(), file.size(), 0);
  std::istream in(&buffer);
  try {
    vorn_s::istream is(in);
    return f(is);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// What one thread reads from `first` on.
reading read_from(const std::string& file, const vorn_s::streamposition& first) {
  reading r;
  r.failed = !alone_on(file, [&](vorn_s::istream& is) {
    is.setPosition(first);
    vorn_s::VORN record;
    while (is >> record) r.records.push_back(record_fuzz::encode(record));
    return true;
  });
  sorted(r);
  return r;
}

// Where one thread's first record begins; false when it reads none.
bool first_position(const std::string& file, vorn_s::streamposition& at) {
  return alone_on(file, [&](vorn_s::istream& is) {
    vorn_s::VORN record;
    if (!(is >> record)) return false;
    at = is.getPosition();
    return true;
  });
}

// Items are dealt out in file order, so every record before the one that stopped the single
// thread is read by one of the threads too; and the item that stopped it stops one of them.
// Past it the other threads read on from where it left the input, which may give more records.
bool agree(const reading& alone, const reading& together) {
  return alone.failed ? together.failed && std::includes(together.records.begin(), together.records.end(),
                                                         alone.records.begin(), alone.records.end())
                      : !together.failed && together.records == alone.records;
}

[[noreturn]] void report(const char* what, int threads, int64_t chunk, const reading& together, const reading& alone) {
  std::fprintf(stderr, "%s, %d threads, chunks of %lld bytes: %zu records%s against %zu%s read by one thread\n", what,
               threads, static_cast<long long>(chunk), together.records.size(), together.failed ? " and an error" : "",
               alone.records.size(), alone.failed ? " and an error" : "");
  std::abort();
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
  if (!agree(alone, together)) report("all reading to the end", threads, chunk, together, alone);
  if (size < 2) return 0;

  // Each thread's stop: never, or after 0 to 6 records; with the second byte's low bit, a move
  // back to the first record once every thread stopped.
  plan how;
  const unsigned stops = data[size - 1], moves = data[size - 2];
  for (int t = 0; t < threads; ++t) {
    const int k = int(stops >> (2 * t) & 3) * int(1 + (moves >> 1) % 3);
    how.stops[t] = k == 0 && t > 0 ? -1 : k;
  }
  if ((moves & 1) && first_position(file, how.first)) {
    how.rewind = true;
    reading before;
    const reading again = read(file, threads, chunk, &how, &before);
    const reading from_first = read_from(file, how.first);
    if (!agree(from_first, again)) report("after the move back", threads, chunk, again, from_first);
    // Before the move, the threads read records of the file, each at most once.
    sorted(before);
    if (!alone.failed && !std::includes(alone.records.begin(), alone.records.end(), before.records.begin(),
                                        before.records.end()))
      report("before the move back", threads, chunk, before, alone);
  } else {
    const reading stopping = read(file, threads, chunk, &how);
    if (!agree(alone, stopping)) report("threads stopping early", threads, chunk, stopping, alone);
  }
  return 0;
}
