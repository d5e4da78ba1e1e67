// Reads one data file with several threads sharing its record stream, each into its own reused
// record; for profiling the record path under concurrency (perf record -g read_threads ...).
//
//   read_threads <data file> [threads (default 4)] [file buffer bytes (default: the library's)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "vorn_s.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_threads <data file> [threads] [file buffer bytes]\n");
    return 2;
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 4;
  // A buffer of the caller's size, set before the file opens (as stream_threads_bench does).
  std::vector<char> buffer(argc > 3 ? size_t(std::atol(argv[3])) : 0);
  std::ifstream file;
  if (!buffer.empty()) file.rdbuf()->pubsetbuf(buffer.data(), std::streamsize(buffer.size()));
  file.open(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  vorn_s::istream in(file);
  std::vector<long> counts(static_cast<size_t>(n), 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&in, &counts, t] {
      vorn_s::VORN record;
      while (in >> record) ++counts[static_cast<size_t>(t)];
    });
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long total = 0;
  for (long c : counts) total += c;
  std::printf("%d threads: %ld records in %.3f s\n", n, total, wall);
  return 0;
}
