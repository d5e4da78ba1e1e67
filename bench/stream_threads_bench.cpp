// Several threads on one record stream against as many independent processes, run on the same
// cores in the same run: the processes give the ceiling that the machine allows at that moment.
//
// Reading: T threads, each with its own VORN, read one file (plain, zlib or bzip2) through one
// vorn_s::istream; every record must be read exactly once (count and sum of event numbers). T
// processes read the same file at the same time, each through its own stream. Writing: T threads
// write through one vorn_s::ostream in each of the three modes, against T processes writing a
// share each to their own files.
//
// Each ratio is given twice: over the children's whole lives, as a user would time the
// programs, and over the work inside them, from the file's opening to the last record, so that
// the start of a process (some milliseconds, against a reading run of T threads of about 60 ms
// at T = 8) weighs on neither side.
//
//   stream_threads_bench [megabytes (default 100)] [work directory (default /tmp)] [repeats (3)]
//                        [first core (default 0)] [parts (default all)]
//
// parts: a comma-separated choice of read-plain, read-zlib, read-bzip2, write-plain, write-zlib
// and write-bzip2, to repeat one part more often in the same time.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_record.hpp"
#include "varied_record.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::streamsize k_file_buffer = 1 << 20;

struct Totals {
  long records = 0;
  long long sum = 0;
  double begin = 0, end = 0;  // the child's work, in seconds of the machine's monotonic clock
};

double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// ---- the work of one child process

Totals read_threads(const std::string& path, int threads) {
  const double begin = now();
  std::vector<char> buffer(k_file_buffer);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), k_file_buffer);
  file.open(path, std::ios::binary);
  istream is(file);
  std::atomic<long> records{0};
  std::atomic<long long> sum{0};
  auto reader = [&] {
    VORN record;
    long n = 0;
    long long s = 0;
    while (is >> record) {
      ++n;
      s += record.getPhysicsEvent(0).getEventNo();
    }
    records += n;
    sum += s;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(reader);
  reader();
  for (std::thread& t : pool) t.join();
  return {records.load(), sum.load(), begin, now()};
}

// The same work with a stream of its own per thread: what one process allows when the threads
// share nothing of the record stream, which parts what is lost to the stream from what is lost
// to sharing one process (its heap, its element pools).
Totals read_own_streams(const std::string& path, int threads) {
  const double begin = now();
  std::atomic<long> records{0};
  std::atomic<long long> sum{0};
  auto reader = [&] {
    const Totals t = read_threads(path, 1);
    records += t.records;
    sum += t.sum;
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(reader);
  for (std::thread& t : pool) t.join();
  return {records.load(), sum.load(), begin, now()};
}

// Thread t writes records first + t, first + t + threads, ... below first + count.
Totals write_threads(const std::string& path, int threads, long first, long count, int compression) {
  const double begin = now();
  std::vector<char> buffer(k_file_buffer);
  std::ofstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), k_file_buffer);
  file.open(path, std::ios::binary | std::ios::trunc);
  {
    ostream os(file);
    os.setCompression(compression);
    auto writer = [&](int t) {
      VORN record;
      std::mt19937 rng(unsigned(t + 1));
      for (long id = first + t; id < first + count; id += threads) {
        bench::fill(record, rng, int(id));
        os << record;
        record.clear();
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(writer, t);
    writer(0);
    for (std::thread& t : pool) t.join();
  }
  file.close();
  return {0, 0, begin, now()};
}

// ---- the parent

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Child {
  pid_t pid;
  int out;
};

// Starts this program with `args` on cores [first, first + cores).
Child spawn(const std::string& self, const std::vector<std::string>& args, int first, int cores) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(3);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c < first + cores; ++c) CPU_SET(c % int(std::thread::hardware_concurrency()), &set);
    sched_setaffinity(0, sizeof set, &set);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

Totals finish(const Child& c) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  Totals t;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %lld %lf %lf", &t.records, &t.sum, &t.begin, &t.end) != 4) {
    std::fprintf(stderr, "a child failed\n");
    std::exit(1);
  }
  return t;
}

// Runs the children at once; the wall time until the last one ends.
double run_together(const std::string& self, const std::vector<std::vector<std::string>>& jobs, int first,
                    int cores_each, std::vector<Totals>& totals) {
  const Clock::time_point t0 = Clock::now();
  std::vector<Child> children;
  for (size_t i = 0; i < jobs.size(); ++i)
    children.push_back(spawn(self, jobs[i], first + int(i) * cores_each, cores_each));
  totals.clear();
  for (const Child& c : children) totals.push_back(finish(c));
  return seconds_since(t0);
}

// From the first child's opening of its file to the last child's last record.
double work_span(const std::vector<Totals>& totals) {
  double begin = totals[0].begin, end = totals[0].end;
  for (const Totals& t : totals) {
    begin = std::min(begin, t.begin);
    end = std::max(end, t.end);
  }
  return end - begin;
}

void check(const Totals& got, const Totals& want, const char* what) {
  if (got.records != want.records || got.sum != want.sum) {
    std::fprintf(stderr, "%s: %ld records, sum %lld; expected %ld, sum %lld\n", what, got.records, got.sum,
                 want.records, want.sum);
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) {
    const Totals t = read_threads(argv[2], std::atoi(argv[3]));
    std::printf("%ld %lld %.9f %.9f\n", t.records, t.sum, t.begin, t.end);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--read-own") == 0) {
    const Totals t = read_own_streams(argv[2], std::atoi(argv[3]));
    std::printf("%ld %lld %.9f %.9f\n", t.records, t.sum, t.begin, t.end);
    return 0;
  }
  if (argc == 7 && std::strcmp(argv[1], "--write") == 0) {
    const Totals t =
        write_threads(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atol(argv[5]), std::atoi(argv[6]));
    std::printf("0 0 %.9f %.9f\n", t.begin, t.end);
    return 0;
  }
  const std::string self = "/proc/self/exe";
  char exe[4096];
  const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
  if (len <= 0) return 3;
  exe[len] = '\0';
  const std::string me = exe;
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 100.0;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const int first_core = argc > 4 ? std::atoi(argv[4]) : 0;
  const std::string parts = argc > 5 ? "," + std::string(argv[5]) + "," : "";
  auto wanted = [&parts](const std::string& part) {
    return parts.empty() || parts.find("," + part + ",") != std::string::npos;
  };

  // The files: records of the benchmark's shape, event numbers 0 to N - 1.
  const std::string plain = dir + "/stream_threads_plain.vorn", zlib = dir + "/stream_threads_zlib.vorn",
                    bzip2 = dir + "/stream_threads_bzip2.vorn";
  long records = 0;
  {
    std::ofstream fp(plain, std::ios::binary | std::ios::trunc), fz(zlib, std::ios::binary | std::ios::trunc),
        fb(bzip2, std::ios::binary | std::ios::trunc);
    ostream op(fp), oz(fz), ob(fb);
    oz.setCompression(k_z_compression);
    ob.setCompression(k_bz2_compression);
    VORN record;
    bench::Shape shape;
    while (fp.tellp() < std::streamoff(megabytes * 1e6)) {
      shape.fill(record, int(records));
      op << record;
      oz << record;
      ob << record;
      record.clear();
      ++records;
    }
  }
  bench::as_read_from_disk(plain);
  bench::as_read_from_disk(zlib);
  bench::as_read_from_disk(bzip2);
  const Totals expected{records, (long long)records * (records - 1) / 2};
  std::printf("%ld records of the %s shape per file, %.0f MB plain; %d repeats, cores from %d\n", records,
              bench::Shape().name(), megabytes, repeats, first_core);

  std::vector<Totals> totals;
  for (const std::string& path : {plain, zlib, bzip2}) {
    const char* mode = path == plain ? "plain" : path == zlib ? "zlib" : "bzip2";
    if (!wanted(std::string("read-") + mode)) continue;
    std::printf("\nreading %s\n", mode);
    std::printf("  T   threads rec/s   processes rec/s   ratio min   ratio median   in-process min   median"
                "   own streams / processes\n");
    for (int T : {1, 2, 4, 8}) {
      std::vector<double> ratios, thread_rates, process_rates, own_ratios, work_ratios;
      for (int r = 0; r < repeats; ++r) {
        // One process of T threads on T cores, then T processes of one thread on the same cores.
        const double threads_wall = run_together(me, {{"--read", path, std::to_string(T)}}, first_core, T, totals);
        check(totals[0], expected, "threads");
        const double threads_work = work_span(totals);
        std::vector<std::vector<std::string>> jobs(size_t(T), {"--read", path, "1"});
        const double procs_wall = run_together(me, jobs, first_core, 1, totals);
        for (const Totals& t : totals) check(t, expected, "process");
        work_ratios.push_back(work_span(totals) / (T * threads_work));
        // T threads of one process, each with its own stream over its own copy of the file.
        const double own_wall = run_together(me, {{"--read-own", path, std::to_string(T)}}, first_core, T, totals);
        check(totals[0], Totals{T * expected.records, T * expected.sum}, "own streams");
        thread_rates.push_back(records / threads_wall);
        process_rates.push_back(T * records / procs_wall);
        ratios.push_back(thread_rates.back() / process_rates.back());
        own_ratios.push_back(procs_wall / own_wall);
      }
      std::printf("  %d   %13.0f   %15.0f   %9.3f   %12.3f   %14.3f   %6.3f   %23.3f\n", T, median(thread_rates),
                  median(process_rates), *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::min_element(work_ratios.begin(), work_ratios.end()), median(work_ratios), median(own_ratios));
    }
  }

  const long share = std::max(1L, records / 8);
  for (int compression : {k_no_compression, k_z_compression, k_bz2_compression}) {
    const char* mode = compression == k_z_compression ? "zlib" : compression == k_bz2_compression ? "bzip2" : "plain";
    if (!wanted(std::string("write-") + mode)) continue;
    std::printf("\nwriting %s, %ld records per run\n", mode, share * 8);
    std::printf("  T   threads rec/s   processes rec/s   ratio min   ratio median   in-process min   median\n");
    for (int T : {1, 4, 8}) {
      std::vector<double> ratios, thread_rates, process_rates, work_ratios;
      const long total = share * 8;
      for (int r = 0; r < repeats; ++r) {
        const std::string out = dir + "/stream_threads_out.vorn";
        const double threads_wall = run_together(
            me, {{"--write", out, std::to_string(T), "0", std::to_string(total), std::to_string(compression)}},
            first_core, T, totals);
        const double threads_work = work_span(totals);
        run_together(me, {{"--read", out, "1"}}, first_core, 1, totals);
        check(totals[0], Totals{total, (long long)total * (total - 1) / 2}, "written by threads");
        std::vector<std::vector<std::string>> jobs;
        for (int t = 0; t < T; ++t)
          jobs.push_back({"--write", dir + "/stream_threads_out" + std::to_string(t) + ".vorn", "1",
                          std::to_string(t * (total / T)), std::to_string(total / T), std::to_string(compression)});
        const double procs_wall = run_together(me, jobs, first_core, 1, totals);
        // Each process writes a T-th of the records.
        work_ratios.push_back(work_span(totals) / threads_work);
        thread_rates.push_back(total / threads_wall);
        process_rates.push_back(T * (total / T) / procs_wall);
        ratios.push_back(thread_rates.back() / process_rates.back());
        std::remove(out.c_str());
        for (int t = 0; t < T; ++t) std::remove((dir + "/stream_threads_out" + std::to_string(t) + ".vorn").c_str());
      }
      std::printf("  %d   %13.0f   %15.0f   %9.3f   %12.3f   %14.3f   %6.3f\n", T, median(thread_rates),
                  median(process_rates), *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::min_element(work_ratios.begin(), work_ratios.end()), median(work_ratios));
    }
  }
  std::remove(plain.c_str());
  std::remove(zlib.c_str());
  std::remove(bzip2.c_str());
  return 0;
}
