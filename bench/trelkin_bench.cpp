// End-to-end throughput of the trelkin command on a generated plain data file, next to floors
// measured in the same run: reading the same bytes with cat; the list loop, which does only the
// storage work of a pool model (per element a new 48-byte object with a virtual destructor and
// a push_back of its pointer into one std::list; per record every object deleted and the list
// cleared); and the allocation floor (one new and delete per element). With a reference trelkin
// both commands run alternately, their outputs are compared, and for each the heap allocations
// of a whole run are counted with a preloaded counting library, those of strings apart. Each run writes a new output
// file: the last run's is removed outside the timing.
//
//   trelkin_bench <path to trelkin> [megabytes (default 200)] [work directory (default /tmp)]
//                 [reference trelkin]
//
// TRELKIN_BENCH_REPEATS sets the number of timed rounds (default 3); min and median are shown.
// Pin the whole run to one core (taskset -c N) for ratios.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "bench_record.hpp"
#include "varied_record.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using bench::fill;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a command, returning its wall time and peak resident memory in kB. With a count file the
// command runs with the allocation counting library preloaded.
bool run(const std::vector<std::string>& args, const char* out, double& wall, long& peak_kb,
         const std::string& count_file = std::string()) {
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (out) {
      if (!std::freopen(out, "w", stdout)) _exit(127);
    }
    if (!count_file.empty()) {
      setenv("LD_PRELOAD", TRELKIN_ALLOC_COUNT_SHIM, 1);
      setenv("TRELKIN_ALLOC_COUNT", count_file.c_str(), 1);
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

struct Allocations {
  long all = -1;
  long strings = -1;                         // made by the standard strings' members
  std::vector<std::pair<long, long>> sizes;  // (count, size) of the most frequent request sizes
};

// Heap allocations of one whole run of the command; all = -1 when they could not be counted.
Allocations count_allocations(const std::string& command, const std::string& input, const std::string& dir) {
  const std::string file = dir + "/trelkin_bench_allocations.txt";
  std::remove(file.c_str());
  double wall = 0;
  long peak = 0;
  Allocations counted;
  if (!run({command, input}, "/dev/null", wall, peak, file)) return counted;
  std::ifstream in(file);
  if (!(in >> counted.all >> counted.strings)) counted.all = -1;
  long size = 0, count = 0;
  while (in >> size >> count) counted.sizes.push_back({count, size});
  std::sort(counted.sizes.rbegin(), counted.sizes.rend());
  if (counted.sizes.size() > 6) counted.sizes.resize(6);
  std::remove(file.c_str());
  return counted;
}

bool same_file(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

struct Element {
  void* parent;
  float values[10];
};

// The list loop's element: 48 bytes with its virtual table pointer.
struct Listed {
  virtual ~Listed() = default;
  void* parent = nullptr;
  float values[8] = {};
};
static_assert(sizeof(Listed) == 48, "the list loop's element is 48 bytes");

double list_loop(const std::vector<long>& per_record) {
  const Clock::time_point t0 = Clock::now();
  std::list<Listed*> pool;
  for (long n : per_record) {
    for (long i = 0; i < n; ++i) pool.push_back(new Listed());
    for (Listed* e : pool) delete e;
    pool.clear();
  }
  return seconds_since(t0);
}

double allocation_floor(const std::vector<long>& per_record) {
  const Clock::time_point t0 = Clock::now();
  std::vector<Element*> live;
  for (long n : per_record) {
    for (long i = 0; i < n; ++i) live.push_back(new Element());
    for (Element* e : live) delete e;
    live.clear();
  }
  return seconds_since(t0);
}

double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Command {
  std::string name;
  std::string path;
  std::vector<double> walls;
  long peak_kb = 0;
  Allocations allocations;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trelkin_bench <trelkin> [megabytes] [work directory] [reference trelkin]\n");
    return 2;
  }
  const std::string trelkin = argv[1];
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 200.0;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  const std::string reference = argc > 4 ? argv[4] : "";
  const char* repeats_text = std::getenv("TRELKIN_BENCH_REPEATS");
  const int repeats = std::max(1, repeats_text ? std::atoi(repeats_text) : 3);
  const std::string input = dir + "/trelkin_bench.vorn";
  const std::string output = dir + "/trelkin_bench_stripped.vorn";
  const std::string first_output = dir + "/trelkin_bench_stripped.first";

  long records = 0, elements = 0;
  std::vector<long> per_record;
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    ostream out(file);
    VORN record;
    bench::Shape shape;
    while (file.tellp() < static_cast<std::streamoff>(megabytes * 1e6)) {
      const long made = shape.fill(record, static_cast<int>(records));
      out << record;
      record.clear();
      per_record.push_back(made);
      elements += made;
      ++records;
    }
  }
  bench::as_read_from_disk(input);
  std::ifstream probe(input, std::ios::binary | std::ios::ate);
  const double bytes = static_cast<double>(probe.tellg());

  std::vector<Command> commands{{"trelkin", trelkin, {}, 0, {}}};
  if (!reference.empty()) commands.push_back({"reference", reference, {}, 0, {}});

  double cat_wall = 0;
  long cat_peak = 0;
  run({"cat", input}, "/dev/null", cat_wall, cat_peak);  // warms the page cache
  run({"cat", input}, "/dev/null", cat_wall, cat_peak);

  std::vector<double> list_walls, floor_walls;
  bool identical = true;
  for (int round = 0; round < repeats; ++round) {
    for (Command& c : commands) {
      double wall = 0;
      long peak = 0;
      // Truncating the last run's output is file-system work of the harness, not of the run.
      std::remove(output.c_str());
      if (!run({c.path, input}, "/dev/null", wall, peak)) {
        std::fprintf(stderr, "%s failed\n", c.path.c_str());
        return 1;
      }
      c.walls.push_back(wall);
      c.peak_kb = std::max(c.peak_kb, peak);
      if (round == 0 && &c == &commands.front()) std::rename(output.c_str(), first_output.c_str());
      if (round == 0 && &c != &commands.front()) identical = identical && same_file(first_output, output);
    }
    list_walls.push_back(list_loop(per_record));
    floor_walls.push_back(allocation_floor(per_record));
  }
  for (Command& c : commands) c.allocations = count_allocations(c.path, input, dir);

  const double mb = bytes / 1e6;
  const double list_min = min_of(list_walls), list_median = median_of(list_walls);
  std::printf("input              %.1f MB of the %s shape, %ld records, %ld elements; %d rounds (min / median)\n",
              mb, bench::Shape().name(), records, elements, repeats);
  for (const Command& c : commands) {
    const double lo = min_of(c.walls), mid = median_of(c.walls);
    std::printf("%-18s %.3f / %.3f s  %.1f / %.1f MB/s  peak %.1f MB\n", c.name.c_str(), lo, mid, mb / lo,
                mb / mid, c.peak_kb / 1024.0);
    std::printf("%-18s %.3f / %.3f of the list loop's throughput\n", "", list_min / lo, list_median / mid);
    const Allocations& a = c.allocations;
    if (a.all >= 0) {
      std::printf("%-18s %ld heap allocations, %.4f per element; %ld by strings, others %.4f per element\n", "",
                  a.all, static_cast<double>(a.all) / static_cast<double>(elements), a.strings,
                  static_cast<double>(a.all - a.strings) / static_cast<double>(elements));
      std::printf("%-18s most frequent sizes:", "");
      for (const auto& s : a.sizes) std::printf(" %ld x %ld B", s.first, s.second);
      std::printf("\n");
    }
  }
  if (commands.size() > 1) {
    const double ratio_min = min_of(commands[1].walls) / min_of(commands[0].walls);
    const double ratio_median = median_of(commands[1].walls) / median_of(commands[0].walls);
    std::printf("trelkin/reference  %.2f / %.2f times the reference's throughput; output %s\n", ratio_min,
                ratio_median, identical ? "identical" : "DIFFERS");
  }
  std::printf("cat                %.3f s  %.1f MB/s\n", cat_wall, mb / cat_wall);
  std::printf("list loop          %.3f / %.3f s  %.1f / %.1f MB/s equivalent\n", list_min, list_median,
              mb / list_min, mb / list_median);
  std::printf("allocation floor   %.3f / %.3f s  %.1f MB/s equivalent\n", min_of(floor_walls),
              median_of(floor_walls), mb / min_of(floor_walls));
  if (!std::getenv("TRELKIN_BENCH_KEEP")) std::remove(input.c_str());
  std::remove(output.c_str());
  std::remove(first_output.c_str());
  return identical ? 0 : 1;
}
