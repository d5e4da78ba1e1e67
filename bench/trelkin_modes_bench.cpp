// trelkin on the same records in a plain, a zlib and a bzip2 file, against a second trelkin
// binary (another build) in the same run, and against decompressing the same compressed blocks
// with plain zlib and libbzip2 calls; each repeat runs the three in turn on one core. Also checks
// that both binaries write the same bytes and print the same lines.
//
//   trelkin_modes_bench [--keep] <trelkin> <other trelkin> [megabytes (default 100)]
//                       [work directory (default /tmp)] [repeats (default 3)] [core (default 0)]
//
// --keep leaves the generated files in the work directory and takes them from there when a
// run before left them for the same size.

#include <bzlib.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_record.hpp"
#include "varied_record.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs `binary input` on one core with its standard output to `out` and its standard error to
// `out`.err; the wall time, and the processor time (user and system) in `cpu`, which a machine
// shared with other work disturbs less. The file the run before wrote is removed first, outside
// the timing: each run writes a new file, rather than truncating the last one's pages.
double run(const std::string& binary, const std::string& input, const std::string& out, const std::string& core,
           double& cpu) {
  std::remove((input.substr(0, input.size() - 5) + "_stripped.vorn").c_str());
  std::fflush(stdout);
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen((out + ".err").c_str(), "w", stderr)) _exit(127);
    execlp("taskset", "taskset", "-c", core.c_str(), binary.c_str(), input.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = seconds_since(t0);
  cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed on %s\n", binary.c_str(), input.c_str());
    std::exit(1);
  }
  return wall;
}

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The compressed blocks of a file written as header, status tokens, then blocks to the end.
std::string blocks_of(const std::string& file) {
  const std::string end = "</VORN>\n";
  size_t p = file.find(end) + end.size();
  while (p + 16 <= file.size() && be32(reinterpret_cast<const unsigned char*>(file.data() + p)) == 1) p += 16;
  return file.substr(p);
}

// Decompresses every block with plain library calls; the bytes produced.
size_t inflate_blocks(const std::string& blocks, std::vector<char>& out) {
  z_stream s{};
  inflateInit(&s);
  size_t p = 0, produced = 0;
  while (p + 4 <= blocks.size()) {
    const size_t len = be32(reinterpret_cast<const unsigned char*>(blocks.data() + p));
    inflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blocks.data() + p + 4));
    s.avail_in = uInt(len);
    int ret = Z_OK;
    while (ret == Z_OK) {
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = uInt(out.size());
      ret = inflate(&s, Z_NO_FLUSH);
      produced += out.size() - s.avail_out;
    }
    p += 4 + len;
  }
  inflateEnd(&s);
  return produced;
}

size_t bunzip_blocks(const std::string& blocks, std::vector<char>& out) {
  size_t p = 0, produced = 0;
  while (p + 4 <= blocks.size()) {
    const size_t len = be32(reinterpret_cast<const unsigned char*>(blocks.data() + p));
    bz_stream s{};
    BZ2_bzDecompressInit(&s, 0, 0);
    s.next_in = const_cast<char*>(blocks.data() + p + 4);
    s.avail_in = unsigned(len);
    int ret = BZ_OK;
    while (ret == BZ_OK) {
      s.next_out = out.data();
      s.avail_out = unsigned(out.size());
      ret = BZ2_bzDecompress(&s);
      produced += out.size() - s.avail_out;
    }
    BZ2_bzDecompressEnd(&s);
    p += 4 + len;
  }
  return produced;
}

// Runs the plain decompression in a child pinned to `core`, as trelkin's runs are; its wall and
// processor time, taken around the decompression alone.
double run_direct(const std::string& blocks, bool zlib, const std::string& core, double& cpu) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(core.c_str()), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(127);
    std::vector<char> out(1 << 20);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const Clock::time_point t0 = Clock::now();
    const size_t produced = zlib ? inflate_blocks(blocks, out) : bunzip_blocks(blocks, out);
    const double wall = seconds_since(t0);
    getrusage(RUSAGE_SELF, &r1);
    const double c = double(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                     double(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
    const double both[2] = {wall, c};
    if (produced == 0 || write(fds[1], both, sizeof both) != ssize_t(sizeof both)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double both[2] = {0, 0};
  const bool got = read(fds[0], both, sizeof both) == ssize_t(sizeof both);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "plain decompression failed\n");
    std::exit(1);
  }
  cpu = both[1];
  return both[0];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  if (argc > 1 && std::string(argv[1]) == "--keep") {
    keep = true;
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: trelkin_modes_bench [--keep] <trelkin> <other trelkin> [megabytes] [dir] [repeats] [core]\n");
    return 2;
  }
  const std::string mine = argv[1], other = argv[2];
  const double megabytes = argc > 3 ? std::atof(argv[3]) : 100.0;
  const std::string dir = argc > 4 ? argv[4] : "/tmp";
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
  const std::string core = argc > 6 ? argv[6] : "0";

  // The six modes, then the plain file under a header that differs from the compiled one in one
  // attribute's type, whose element the readers skip.
  constexpr int k_files = 7;
  const char* names[k_files] = {"plain", "zlib", "bzip2", "plain+crc", "zlib+crc", "bzip2+crc", "other-header"};
  const int modes[k_files] = {k_no_compression, k_z_compression, k_bz2_compression, k_no_compression,
                              k_z_compression,  k_bz2_compression, k_no_compression};
  std::string paths[k_files];
  long records = 0;
  for (int m = 0; m < k_files; ++m) paths[m] = dir + "/trelkin_modes_" + std::to_string(m) + ".vorn";
  // What a kept set was made for: its size asked for and its record count.
  const std::string info = dir + "/trelkin_modes.info";
  bool reuse = false;
  if (keep) {
    std::ifstream in(info);
    double made_for = 0;
    std::string shape;
    reuse = bool(in >> made_for >> records >> shape) && made_for == megabytes && shape == bench::Shape().name();
    for (const std::string& p : paths) reuse = reuse && std::ifstream(p).good();
    if (!reuse) records = 0;
  }
  if (!reuse) {
    std::ofstream files[6];
    std::vector<std::unique_ptr<ostream>> streams;
    for (int m = 0; m < 6; ++m) {
      files[m].open(paths[m], std::ios::binary | std::ios::trunc);
      streams.emplace_back(new ostream(files[m]));
      if (m >= 3) streams.back()->setIntegrityChecks(k_crc32_integrity);
      streams.back()->setCompression(modes[m]);
    }
    VORN record;
    bench::Shape shape;
    while (files[0].tellp() < std::streamoff(megabytes * 1e6)) {
      shape.fill(record, int(records));
      for (auto& s : streams) *s << record;
      record.clear();
      ++records;
    }
  }
  if (!reuse) {
    std::string file = slurp(paths[0]);
    const std::string from = "<properties charge=\"int\" mass=\"float\" />";
    const size_t at = file.find(from);
    if (at == std::string::npos || at > file.find("</VORN>")) return 1;
    file.replace(at, from.size(), "<properties charge=\"int\" mass=\"double\" />");
    std::ofstream(paths[6], std::ios::binary | std::ios::trunc) << file;
    if (keep) std::ofstream(info) << megabytes << " " << records << " " << bench::Shape().name() << "\n";
  }
  for (const std::string& p : paths) bench::as_read_from_disk(p);
  const double plain_mb = double(slurp(paths[0]).size()) / 1e6;
  std::printf("%ld records of the %s shape, %.1f MB uncompressed; %d repeats on core %s, runs alternating%s\n",
              records, bench::Shape().name(), plain_mb, repeats, core.c_str(), reuse ? " (kept files)" : "");
  std::printf("ratios of minima; this/direct also as min / median of the ratios within each repeat\n");
  std::printf("mode          this s (min/med)   other s (min/med)   this MB/s   other MB/s   speed-up   cpu speed-up"
              "   direct s   this/direct   ratio min/med   cpu this/direct   cpu min/med   same output\n");

  for (int m = 0; m < k_files; ++m) {
    const std::string stripped = paths[m].substr(0, paths[m].size() - 5) + "_stripped.vorn";
    std::vector<double> t_mine, t_other, c_mine, c_other, t_direct, c_direct, wall_ratio, cpu_ratio;
    bool same = true;
    double cpu = 0;
    const bool compressed = modes[m] != k_no_compression;
    const std::string blocks = compressed ? blocks_of(slurp(paths[m])) : std::string();
    run(mine, paths[m], dir + "/trelkin_modes_mine.txt", core, cpu);  // warms the page cache
    for (int r = 0; r < repeats; ++r) {
      t_mine.push_back(run(mine, paths[m], dir + "/trelkin_modes_mine.txt", core, cpu));
      c_mine.push_back(cpu);
      const std::string mine_out = slurp(stripped), mine_text = slurp(dir + "/trelkin_modes_mine.txt") + "\n--\n" +
                                                                 slurp(dir + "/trelkin_modes_mine.txt.err");
      t_other.push_back(run(other, paths[m], dir + "/trelkin_modes_other.txt", core, cpu));
      c_other.push_back(cpu);
      same = same && mine_out == slurp(stripped) &&
             mine_text == slurp(dir + "/trelkin_modes_other.txt") + "\n--\n" + slurp(dir + "/trelkin_modes_other.txt.err");
      if (compressed) {
        t_direct.push_back(run_direct(blocks, modes[m] == k_z_compression, core, cpu));
        c_direct.push_back(cpu);
        wall_ratio.push_back(t_mine.back() / t_direct.back());
        cpu_ratio.push_back(c_mine.back() / std::max(c_direct.back(), 1e-6));
      }
    }
    const double a = *std::min_element(t_mine.begin(), t_mine.end()), b = *std::min_element(t_other.begin(), t_other.end());
    const double ca = *std::min_element(c_mine.begin(), c_mine.end());
    const double cb = *std::min_element(c_other.begin(), c_other.end());
    std::printf("%-12s  %6.3f / %6.3f    %6.3f / %6.3f     %9.1f   %10.1f   %8.2f   %12.2f   ", names[m], a,
                median(t_mine), b, median(t_other), plain_mb / a, plain_mb / b, b / a, cb / ca);
    if (compressed) {
      const double direct = *std::min_element(t_direct.begin(), t_direct.end());
      const double cdirect = *std::min_element(c_direct.begin(), c_direct.end());
      std::printf("%8.3f   %11.2f   %5.2f / %5.2f   %15.2f   %5.2f / %5.2f", direct, a / direct,
                  *std::min_element(wall_ratio.begin(), wall_ratio.end()), median(wall_ratio), ca / cdirect,
                  *std::min_element(cpu_ratio.begin(), cpu_ratio.end()), median(cpu_ratio));
    } else {
      std::printf("%8s   %11s   %13s   %15s   %13s", "-", "-", "-", "-", "-");
    }
    std::printf("   %s\n", same ? "yes" : "NO");
    std::remove(stripped.c_str());
  }
  if (!keep)
    for (const std::string& p : paths) std::remove(p.c_str());
  std::remove((dir + "/trelkin_modes_mine.txt").c_str());
  std::remove((dir + "/trelkin_modes_other.txt").c_str());
  std::remove((dir + "/trelkin_modes_mine.txt.err").c_str());
  std::remove((dir + "/trelkin_modes_other.txt.err").c_str());
  return 0;
}
