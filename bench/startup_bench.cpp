// A reader's start-up, alone on its own thread in a fresh process: constructing the istream, plus
// the time its first 10 records take beyond the same 10 records read again once the reader has
// read the whole file, given in steady records (a tenth of those 10 records' warm time). Each run
// is a process of its own, started by this one, so that nothing of the reader is warm at its
// start.
//
//   startup_bench <data file> [runs (default 9)] [records (default 10)]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn_s.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Pass {
  double open = 0;     // constructing the istream
  double records = 0;  // reading the first `count` records
};

// Opens the file and reads its first `count` records into `record`, then `more` records beyond.
Pass read_once(const char* path, vorn_s::VORN& record, int count, int more) {
  std::ifstream file(path, std::ios::binary);
  const Clock::time_point t0 = Clock::now();
  vorn_s::istream in(file);
  const Clock::time_point t1 = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!(in >> record)) {
      std::fprintf(stderr, "the file holds fewer than %d records\n", count);
      std::exit(1);
    }
  const Clock::time_point t2 = Clock::now();
  for (int i = 0; i < more && in >> record; ++i) {
  }
  return {ms(t0, t1), ms(t1, t2)};
}

// One fresh process's figures, on a thread of its own: the cold pass, which reads on through the
// file, then the same records read again into the same record by new readers, the best of three.
void child(const char* path, int count) {
  Pass cold;
  double warm = 1e30;
  std::thread([&] {
    vorn_s::VORN record;
    cold = read_once(path, record, count, 1 << 30);
    for (int i = 0; i < 3; ++i) warm = std::min(warm, read_once(path, record, count, 0).records);
  }).join();
  std::printf("%.6f %.6f %.6f\n", cold.open, cold.records, warm);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    child(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench <data file> [runs] [records]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const int count = argc > 3 ? std::atoi(argv[3]) : 10;
  std::vector<double> opens, firsts, steadies, startups;
  for (int r = 0; r < runs; ++r) {
    int fds[2];
    if (pipe(fds) != 0) return 3;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string n = std::to_string(count);
      execl("/proc/self/exe", "startup_bench", "--child", argv[1], n.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char text[256] = {};
    const ssize_t got = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double open = 0, first = 0, steady = 0;
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text, "%lf %lf %lf", &open, &first, &steady) != 3) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    opens.push_back(open);
    firsts.push_back(first);
    steadies.push_back(steady);
    startups.push_back((open + first - steady) / (steady / count));
  }
  std::printf("%d runs, %d records: istream %.2f / %.2f ms, first records %.2f / %.2f ms, the same warm %.2f / %.2f ms"
              " (min / median)\n",
              runs, count, *std::min_element(opens.begin(), opens.end()), median(opens),
              *std::min_element(firsts.begin(), firsts.end()), median(firsts),
              *std::min_element(steadies.begin(), steadies.end()), median(steadies));
  std::printf("start-up: %.1f / %.1f steady records (min / median)\n",
              *std::min_element(startups.begin(), startups.end()), median(startups));
  return 0;
}
