// A fuzz target without the fuzzer: runs its LLVMFuzzerTestOneInput once on every file of the
// folders given, in name order, as the fuzzer runs a corpus before it mutates it. The normal build's
// tests replay each target's seeds and the inputs kept from its findings this way. The first
// folder (the seeds) must hold inputs; a later one may be missing (a target with no findings kept).
//
// A target reports a fault by crashing or aborting; the name of the input it was given is printed
// first. An input that runs for longer than the limit ends the program with its name.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr unsigned k_limit_seconds = 60;

// The message of the input being run, for the alarm, which may print nothing but a ready text.
char g_overdue[4200];

void on_alarm(int) {
  const ssize_t written = write(STDERR_FILENO, g_overdue, std::strlen(g_overdue));
  (void)written;
  _exit(3);
}

std::vector<fs::path> inputs_of(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed folder> [folder...]\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code missing;
    if (i > 1 && !fs::exists(argv[i], missing)) continue;
    const std::vector<fs::path> more = inputs_of(argv[i]);
    if (i == 1 && more.empty()) {
      std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
      return 2;
    }
    files.insert(files.end(), more.begin(), more.end());
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::signal(SIGALRM, on_alarm);
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open()) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
      return 2;
    }
    // An input of its own size on the heap, as the fuzzer gives it, for reads past its end.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    std::fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), data.size());
    std::snprintf(g_overdue, sizeof g_overdue, "FAILED: %s did not finish within %u s\n", file.c_str(), k_limit_seconds);
    alarm(k_limit_seconds);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    alarm(0);
  }
  std::fprintf(stderr, "%zu inputs run\n", files.size());
  return 0;
}
