// Prints every position the record streams report on files in each of the six modes, written
// and read by one thread and by several, and what setPosition brings back. Built against two
// builds of the library, the two outputs must be equal line for line.
//
//   position_compare [work directory (default /tmp)]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "six_modes.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;

namespace {

using bench::k_modes;
using bench::make_record;
using bench::Mode;

std::string text(const streamposition& p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llu/%u/%#x", static_cast<unsigned long long>(p.block_start), p.block_offset,
                p.block_status);
  return buf;
}

uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// One writer: the mode's settings, then stretches with status tokens between them. With
// `switching`, the mode's compression is switched on, off and on again and the integrity setting
// toggled inside; else every token stands before the compressed data, which is the layout several
// readers can share: a reader whose decompressor takes the next block cannot know that a token in
// another reader's block changed what follows.
std::string write_file(const Mode& m, const std::string& path, bool switching) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    ostream os(file);
    VORN record;
    int id = 0;
    auto stretch = [&](int n) {
      for (int i = 0; i < n; ++i) {
        make_record(record, ++id);
        os << record;
        std::printf("  write %d at %s\n", id, text(os.getPosition()).c_str());
      }
    };
    os.setIntegrityChecks(m.integrity);
    stretch(150);
    if (!switching) {
      os.setIntegrityChecks(m.integrity ^ k_crc32_integrity);
      stretch(60);
      os.setCompression(m.compression);
      stretch(150);
    } else {
      os.setCompression(m.compression);
      stretch(150);
      os.setCompression(k_no_compression);
      stretch(60);
      os.setIntegrityChecks(m.integrity ^ k_crc32_integrity);
      stretch(60);
      os.setCompression(m.compression);
      stretch(80);
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Reads the file with `threads` threads on one stream; the position of every record by its id.
std::map<int, streamposition> read_file(const std::string& path, int threads) {
  std::ifstream file(path, std::ios::binary);
  istream is(file);
  std::map<int, streamposition> at;
  std::mutex guard;
  auto reader = [&] {
    VORN record;
    while (is >> record) {
      const int id = record.getPhysicsEvent(0).getEventNo();
      const streamposition p = is.getPosition();
      std::lock_guard<std::mutex> lock(guard);
      at[id] = p;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(reader);
  reader();
  for (std::thread& t : pool) t.join();
  return at;
}

// Writer positions of several threads on one plain stream: each must name the end of the
// thread's own record in the file.
void threaded_writing(const Mode& m, const std::string& path, int threads) {
  std::map<int, streamposition> noted;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    ostream os(file);
    os.setIntegrityChecks(m.integrity);
    std::mutex guard;
    auto writer = [&](int first) {
      VORN record;
      for (int id = first; id < first + 200; ++id) {
        make_record(record, id);
        os << record;
        const streamposition p = os.getPosition();
        std::lock_guard<std::mutex> lock(guard);
        noted[id] = p;
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(writer, 1000 * t);
    writer(0 + 1);
    for (std::thread& t : pool) t.join();
  }
  const std::map<int, streamposition> read = read_file(path, 1);
  // The next item after each record begins where the writer said.
  std::vector<std::pair<uint64_t, int>> order;
  for (const auto& r : read) order.emplace_back(r.second.block_start, r.first);
  std::sort(order.begin(), order.end());
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const uint64_t end = uint64_t(std::streamoff(in.tellg()));
  int agree = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t next = i + 1 < order.size() ? order[i + 1].first : end;
    if (noted[order[i].second].block_start == next && noted[order[i].second].block_offset == 0) ++agree;
  }
  std::printf("  %d writers: %zu records, %d positions name the next record\n", threads, order.size(), agree);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  for (const Mode& m : k_modes) {
    const std::string path = dir + "/position_compare_" + m.name + ".vorn";
    std::printf("mode %s, one-way\n", m.name);
    std::string bytes = write_file(m, path, false);
    std::printf("  file %zu bytes, hash %016llx\n", bytes.size(), static_cast<unsigned long long>(fnv(bytes)));
    const std::map<int, streamposition> kept = read_file(path, 1);
    for (const auto& r : kept) std::printf("  read %d at %s\n", r.first, text(r.second).c_str());
    for (int threads : {2, 4, 8}) {
      const std::map<int, streamposition> many = read_file(path, threads);
      std::printf("  %d readers: %zu records, %s\n", threads, many.size(),
                  many == kept ? "same positions" : "other positions");
      for (const auto& r : many) std::printf("  %d readers: read %d at %s\n", threads, r.first, text(r.second).c_str());
    }

    std::printf("mode %s, switching\n", m.name);
    bytes = write_file(m, path, true);
    std::printf("  file %zu bytes, hash %016llx\n", bytes.size(), static_cast<unsigned long long>(fnv(bytes)));
    const std::map<int, streamposition> one = read_file(path, 1);
    for (const auto& r : one) std::printf("  read %d at %s\n", r.first, text(r.second).c_str());
    // setPosition back to every seventh record, from wherever the last read left the stream.
    {
      std::ifstream file(path, std::ios::binary);
      istream is(file);
      VORN record;
      while (is >> record) {
      }
      for (const auto& r : one) {
        if (r.first % 7 != 0) continue;
        is.setPosition(r.second);
        is >> record;
        const int got = is ? record.getPhysicsEvent(0).getEventNo() : -1;
        is >> record;
        const int next = is ? record.getPhysicsEvent(0).getEventNo() : -1;
        std::printf("  set %s: %d then %d, at %s\n", text(r.second).c_str(), got, next, text(is.getPosition()).c_str());
      }
    }
    for (int threads : {1, 4}) threaded_writing(m, path, threads);
    std::remove(path.c_str());
  }
  return 0;
}
