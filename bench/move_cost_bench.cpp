// The cost of a move: one thread, a file of 5,000 records in each of the six modes, indexed by
// getPosition in one pass; then setPosition and one read at each of the places of every 25th
// record, in three orders: forward (in file order), back (in reverse order: each move goes 25
// records back, for bzip2 mostly within the block the decoder holds) and back and forth (the
// first and the second half of the file in turn). Prints the microseconds per move and read, the
// least of `rounds` rounds after a first one, a line per mode and order: "<mode> <order> <us>".
// Uses the public interface alone, so that it builds against any build of the library
// (bench/move_cost_compare.sh compares two).
//
//   taskset -c N move_cost_bench [rounds (default 3)] [work directory (default /tmp)]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "six_modes.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;

namespace {

constexpr int k_records = 5000;
constexpr int k_every = 25;

using bench::k_modes;
using bench::make_record;
using bench::Mode;

void write_file(const Mode& m, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  ostream os(file);
  os.setIntegrityChecks(m.integrity);
  os.setCompression(m.compression);
  VORN record;
  for (int id = 1; id <= k_records; ++id) {
    make_record(record, id);
    os << record;
  }
}

// The records to move to, by number, in each order.
std::vector<int> targets(const std::string& order) {
  std::vector<int> ids;
  for (int id = k_every; id <= k_records; id += k_every) ids.push_back(id);
  if (order == "back") std::reverse(ids.begin(), ids.end());
  if (order == "back_and_forth") {
    const size_t half = ids.size() / 2;
    std::vector<int> mixed;
    for (size_t i = 0; i < half; ++i) {
      mixed.push_back(ids[i]);
      mixed.push_back(ids[half + i]);
    }
    ids = mixed;
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const char* const orders[] = {"forward", "back", "back_and_forth"};
  for (const Mode& m : k_modes) {
    const std::string path = dir + "/move_cost_" + std::to_string(getpid()) + "_" + m.name + ".vorn";
    write_file(m, path);
    std::ifstream file(path, std::ios::binary);
    istream is(file);
    VORN record;
    std::vector<streamposition> at(k_records + 1);
    while (is >> record) at[size_t(record.getPhysicsEvent(0).getEventNo())] = is.getPosition();
    for (const char* order : orders) {
      const std::vector<int> ids = targets(order);
      // A round goes through the targets as often as 50 ms take, so that the fast modes are
      // timed over more than a few hundred microseconds.
      int passes = 1;
      double best = 1e300;
      for (int r = 0; r <= rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < passes; ++p)
          for (int id : ids) {
            is.setPosition(at[size_t(id)]);
            if (!(is >> record) || record.getPhysicsEvent(0).getEventNo() != id) {
              std::fprintf(stderr, "%s %s: the move to record %d read another one\n", m.name, order, id);
              std::remove(path.c_str());
              return 1;
            }
          }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        if (r == 0) {  // the first round sets the passes and is not counted
          passes = std::max(1, int(50000.0 / took.count()));
          if (passes == 1) best = took.count() / double(ids.size());
          continue;
        }
        best = std::min(best, took.count() / double(passes) / double(ids.size()));
      }
      std::printf("%s %s %.2f\n", m.name, order, best);
      std::fflush(stdout);
    }
    std::remove(path.c_str());
  }
  return 0;
}
