// End-to-end throughput of the trelkin command on a generated plain data file, next to two
// floors measured in the same run: reading the same bytes with cat, and allocating and freeing
// as many elements as the file holds.
//
//   trelkin_bench <path to trelkin> [megabytes (default 200)] [work directory (default /tmp)]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_record.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using bench::fill;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a command, returning its wall time and peak resident memory in kB.
bool run(const std::vector<std::string>& args, const char* out, double& wall, long& peak_kb) {
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (out) {
      if (!std::freopen(out, "w", stdout)) _exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  wall = seconds_since(t0);
  peak_kb = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Element {
  void* parent;
  float values[10];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trelkin_bench <trelkin> [megabytes] [work directory]\n");
    return 2;
  }
  const std::string trelkin = argv[1];
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 200.0;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const std::string input = dir + "/trelkin_bench.vorn";
  const std::string output = dir + "/trelkin_bench_stripped.vorn";

  long records = 0, elements = 0;
  std::vector<long> per_record;
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    ostream out(file);
    VORN record;
    std::mt19937 rng(2026);
    while (file.tellp() < static_cast<std::streamoff>(megabytes * 1e6)) {
      const long made = fill(record, rng, static_cast<int>(records));
      out << record;
      record.clear();
      per_record.push_back(made);
      elements += made;
      ++records;
    }
  }
  std::ifstream probe(input, std::ios::binary | std::ios::ate);
  const double bytes = static_cast<double>(probe.tellg());

  double cat_wall = 0, trelkin_wall = 0;
  long cat_peak = 0, trelkin_peak = 0;
  run({"cat", input}, "/dev/null", cat_wall, cat_peak);  // warms the page cache
  run({"cat", input}, "/dev/null", cat_wall, cat_peak);
  if (!run({trelkin, input}, "/dev/null", trelkin_wall, trelkin_peak)) {
    std::fprintf(stderr, "trelkin failed\n");
    return 1;
  }

  // The allocation floor: make and free, record by record, as many elements as the file holds.
  const Clock::time_point t0 = Clock::now();
  std::vector<Element*> live;
  for (long n : per_record) {
    for (long i = 0; i < n; ++i) live.push_back(new Element());
    for (Element* e : live) delete e;
    live.clear();
  }
  const double alloc_wall = seconds_since(t0);

  const double mb = bytes / 1e6;
  std::printf("input              %.1f MB, %ld records, %ld elements\n", mb, records, elements);
  std::printf("trelkin            %.3f s  %.1f MB/s  %.0f records/s  peak %.1f MB\n", trelkin_wall,
              mb / trelkin_wall, records / trelkin_wall, trelkin_peak / 1024.0);
  std::printf("cat                %.3f s  %.1f MB/s\n", cat_wall, mb / cat_wall);
  std::printf("allocation floor   %.3f s  %.1f MB/s equivalent\n", alloc_wall, mb / alloc_wall);
  std::printf("trelkin / floor    %.2f of the allocation floor's throughput\n", alloc_wall / trelkin_wall);
  if (!std::getenv("TRELKIN_BENCH_KEEP")) std::remove(input.c_str());
  std::remove(output.c_str());
  return 0;
}
