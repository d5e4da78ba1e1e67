// Several threads on one record stream whose settings change: writers that change them in phases
// or while the others write, readers of files whose status tokens stand inside compressed data,
// and bzip2 records whose stream spans several blocks. Every record must come back once and
// whole, and from the position a reader reported for it. Also run under ThreadSanitizer (label
// "threads").
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace threads_test;

namespace {

// ---- the table of setting patterns

struct Call {
  bool integrity;  // setIntegrityChecks, else setCompression
  int value;
};
const Call z{false, k_z_compression}, bz2{false, k_bz2_compression}, plain{false, k_no_compression};
const Call crc{true, k_crc32_integrity}, no_crc{true, k_no_integrity};

// The calls made before the phase's records, in this order, and how many records all writers
// write in it together.
struct Phase {
  std::vector<Call> calls;
  int records;
};

struct Pattern {
  const char* name;
  std::vector<Phase> phases;
  // Every `big_every`-th record, from the middle of the first stretch on, ends in a string of
  // `big` bytes (0: none does).
  size_t big = 0;
  int big_every = 1;
};

const int k_phase = 48;

std::vector<Phase> after_every_record() {
  const Call cycle[] = {z, crc, plain, bz2, no_crc, z, bz2, plain, crc, z, no_crc, bz2};
  std::vector<Phase> phases{{{}, 1}};
  for (int round = 0; round < 2; ++round)
    for (const Call& c : cycle) phases.push_back({{c}, 1});
  return phases;
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> table = {
      {"crc_in_zlib", {{{}, k_phase}, {{z}, k_phase}, {{crc}, k_phase}, {{no_crc}, k_phase}, {{crc}, k_phase}}},
      {"crc_in_bzip2", {{{bz2}, k_phase}, {{crc}, k_phase}, {{no_crc}, k_phase}}},
      {"zlib_plain_zlib", {{{}, k_phase}, {{z}, k_phase}, {{plain}, k_phase}, {{z}, k_phase}}},
      {"zlib_bzip2_zlib", {{{z}, k_phase}, {{bz2}, k_phase}, {{z}, k_phase}}},
      {"bzip2_to_plain", {{{crc, bz2}, k_phase}, {{plain}, k_phase}}},
      // A token as the first item of compressed data, as the README's example writes it.
      {"token_right_after_compression", {{{}, k_phase}, {{z, crc}, k_phase}, {{bz2, no_crc}, k_phase}, {{plain}, k_phase}}},
      {"change_after_every_record", after_every_record()},
      // The file begins with a token, and each compressed stretch holds nothing but the one
      // token that ends it.
      {"change_as_first_item", {{{z}, 0}, {{plain}, k_phase}, {{bz2}, 0}, {{z, crc}, k_phase}}},
      // Records of 4.3 MB that do not compress: one record's bzip2 stream spans two blocks.
      {"bzip2_records_of_megabytes", {{{bz2}, 12}}, 4300000, 6},
  };
  return table;
}

// Writer threads, and whether the settings change while the others write (thread 0 changes
// them between records of its own) instead of at barriers between phases.
struct Writers {
  int threads;
  bool concurrent;
};
const Writers k_writers[] = {{1, false}, {2, false}, {8, false}, {2, true}, {8, true}};

pool& workers() {
  static pool p(8);
  return p;
}

// ---- what each record is

struct Planned {
  int writer;
  int phase;
  int compression, integrity;  // in force after the phase's calls
  size_t big;
};

// Record g is written by thread g % writers, in its phase.
std::vector<Planned> plan_of(const Pattern& pattern, int writers) {
  std::vector<Planned> plan;
  int compression = k_no_compression, integrity = k_no_integrity;
  for (size_t p = 0; p < pattern.phases.size(); ++p) {
    for (const Call& c : pattern.phases[p].calls) (c.integrity ? integrity : compression) = c.value;
    for (int i = 0; i < pattern.phases[p].records; ++i) {
      const int g = int(plan.size());
      const bool big = pattern.big > 0 && g % pattern.big_every == pattern.big_every / 2;
      plan.push_back({g % writers, int(p), compression, integrity, big ? pattern.big : 0});
    }
  }
  return plan;
}

void apply(ostream& os, const std::vector<Call>& calls) {
  for (const Call& c : calls) c.integrity ? os.setIntegrityChecks(c.value) : os.setCompression(c.value);
}

// ---- writing

std::string write_file(const Pattern& pattern, const Writers& w, const std::vector<Planned>& plan) {
  std::ostringstream out;
  std::mutex guard;
  std::vector<std::string> errors;
  {
    ostream os(out);
    barrier phase_line(w.threads);
    // Records written by threads other than 0, and how many of them come before each phase.
    std::atomic<int> others_written{0};
    std::vector<int> others_before(pattern.phases.size(), 0);
    for (const Planned& r : plan)
      for (size_t p = size_t(r.phase) + 1; p < others_before.size(); ++p) others_before[p] += r.writer != 0;
    auto write = [&](int g) {
      VORN record;
      make_record(record, plan[g].writer, g, plan[g].big);
      os << record;
    };
    workers().run(w.threads, [&](int t) {
      try {
        if (!w.concurrent) {
          for (size_t p = 0; p < pattern.phases.size(); ++p) {
            phase_line.arrive_and_wait();
            if (t == 0) apply(os, pattern.phases[p].calls);
            phase_line.arrive_and_wait();
            for (int g = 0; g < int(plan.size()); ++g)
              if (plan[g].phase == int(p) && plan[g].writer == t) write(g);
          }
        } else if (t == 0) {
          // Each change waits until the others have written their records of the earlier
          // phases, so that it meets them in the middle of their writing.
          for (size_t p = 0; p < pattern.phases.size(); ++p) {
            while (others_written.load() < others_before[p]) std::this_thread::yield();
            apply(os, pattern.phases[p].calls);
            if (p == 0) phase_line.arrive_and_wait();
            for (int g = 0; g < int(plan.size()); ++g)
              if (plan[g].phase == int(p) && plan[g].writer == 0) write(g);
          }
        } else {
          phase_line.arrive_and_wait();
          for (int g = 0; g < int(plan.size()); ++g) {
            if (plan[g].writer != t) continue;
            write(g);
            ++others_written;
          }
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(guard);
        errors.push_back(e.what());
      }
    });
  }
  for (const std::string& e : errors) ADD_FAILURE() << "writing: " << e;
  return out.str();
}

// ---- reading

struct Seen {
  int g;
  streamposition at;  // reported right after the record was read
  int compression, integrity;
};

struct Reading {
  std::vector<std::vector<Seen>> by_thread;
  int broken = 0;
  std::vector<std::string> errors;
};

bool whole_as_planned(VORN& record, const std::vector<Planned>& plan) {
  if (record.getPhysicsEvents().size() != 1) return false;
  const int g = record.getPhysicsEvent(0).getRunNo();
  return g >= 0 && g < int(plan.size()) && record.getPhysicsEvent(0).getEventNo() == plan[g].writer &&
         is_whole(record, plan[g].big);
}

Reading read_all(istream& is, int readers, const std::vector<Planned>& plan) {
  Reading r;
  r.by_thread.resize(size_t(readers));
  std::mutex guard;
  workers().run(readers, [&](int t) {
    VORN record;
    try {
      while (is >> record) {
        if (!whole_as_planned(record, plan)) {
          std::lock_guard<std::mutex> lock(guard);
          ++r.broken;
          continue;
        }
        r.by_thread[size_t(t)].push_back(
            {record.getPhysicsEvent(0).getRunNo(), is.getPosition(), is.getCompression(), is.getIntegrityChecks()});
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(guard);
      r.errors.push_back(e.what());
    }
  });
  return r;
}

std::string settings_name(int compression, int integrity) {
  return std::string(compression == k_z_compression     ? "zlib"
                     : compression == k_bz2_compression ? "bzip2"
                                                        : "plain") +
         (integrity ? "+crc" : "");
}

// Pattern, writers, readers, and whether the file is read from disk instead of memory.
class ThreadsSettings : public testing::TestWithParam<std::tuple<int, int, int, bool>> {};

TEST_P(ThreadsSettings, EveryRecordOnceWholeAndAtItsPosition) {
  const Pattern& pattern = patterns()[size_t(std::get<0>(GetParam()))];
  const Writers& w = k_writers[std::get<1>(GetParam())];
  const int readers = std::get<2>(GetParam());
  const bool from_disk = std::get<3>(GetParam());
  const std::vector<Planned> plan = plan_of(pattern, w.threads);
  const std::string file = write_file(pattern, w, plan);

  std::istringstream memory(file);
  std::ifstream disk;
  std::string path;
  if (from_disk) {
    path = testing::TempDir() + "threads_settings_" + std::to_string(getpid()) + ".vorn";
    std::ofstream(path, std::ios::binary) << file;
    disk.open(path, std::ios::binary);
    ASSERT_TRUE(disk.is_open()) << path;
  }
  std::istream& source = from_disk ? static_cast<std::istream&>(disk) : memory;
  testing::internal::CaptureStderr();
  istream is(source);
  const Reading r = read_all(is, readers, plan);

  // Every record once, whole and as planned.
  std::vector<int> times(plan.size(), 0);
  for (const auto& mine : r.by_thread)
    for (const Seen& s : mine) ++times[size_t(s.g)];
  std::vector<int> missing, repeated;
  for (size_t g = 0; g < plan.size(); ++g) {
    if (times[g] == 0) missing.push_back(int(g));
    if (times[g] > 1) repeated.push_back(int(g));
  }
  EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " errors, the first: " << r.errors.front();
  EXPECT_EQ(0, r.broken) << "records not whole or not as written";
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << plan.size() << " records missing, the first "
                               << missing.front();
  EXPECT_TRUE(repeated.empty()) << repeated.size() << " records read more than once, the first "
                                << repeated.front();

  if (readers == 1) {
    // A writer's records in its order; in phases, a phase's records before the next phase's,
    // each in the settings of its phase. Thread 0 changes the settings itself, so its records
    // are in the settings it gave them in either way of writing.
    std::vector<int> last(size_t(w.threads), -1);
    int phase = 0;
    for (const Seen& s : r.by_thread[0]) {
      const Planned& p = plan[size_t(s.g)];
      EXPECT_LT(last[size_t(p.writer)], s.g) << "record " << s.g << " after " << last[size_t(p.writer)];
      last[size_t(p.writer)] = s.g;
      if (w.concurrent && p.writer != 0) continue;
      EXPECT_EQ(settings_name(p.compression, p.integrity), settings_name(s.compression, s.integrity))
          << "record " << s.g << " of phase " << p.phase;
      if (w.concurrent) continue;
      EXPECT_LE(phase, p.phase) << "record " << s.g << " after one of a later phase";
      phase = std::max(phase, p.phase);
    }
  }

  // The positions reported bring the same records back, read by one of the threads that read,
  // in an order that also steps back: every record, or only the large ones where there are
  // some (each step decompresses the whole record again).
  std::vector<Seen> all, visits;
  for (const auto& mine : r.by_thread) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end(), [](const Seen& a, const Seen& b) { return a.g < b.g; });
  for (size_t i = 0; i < all.size(); ++i) {
    const Seen& s = all[(i * 7919 + all.size() / 2) % all.size()];
    if (pattern.big == 0 || plan[size_t(s.g)].big > 0) visits.push_back(s);
  }
  std::vector<std::string> wrong;
  workers().run(1, [&](int) {
    VORN record;
    for (const Seen& s : visits) {
      try {
        is.setPosition(s.at);
        if (!(is >> record))
          wrong.push_back("nothing at the position of record " + std::to_string(s.g));
        else if (!whole_as_planned(record, plan) || record.getPhysicsEvent(0).getRunNo() != s.g)
          wrong.push_back("record " + std::to_string(record.getPhysicsEvent(0).getRunNo()) +
                          " at the position of record " + std::to_string(s.g));
      } catch (const std::exception& e) {
        wrong.push_back("at the position of record " + std::to_string(s.g) + ": " + e.what());
      }
    }
  });
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " positions wrong, the first: " << wrong.front();
  EXPECT_EQ("", testing::internal::GetCapturedStderr());  // no CRC-32 warning
  if (from_disk) {
    disk.close();
    std::remove(path.c_str());
  }
}

// Every pattern, writers, readers and source, but for two that add nothing: a pattern without
// changes after its start is not written again with changes made while others write, as it
// makes none; and one of large records, wholly compressed, is read from memory alone, as the
// source matters to the read-ahead of plain input only.
std::vector<std::tuple<int, int, int, bool>> cases() {
  std::vector<std::tuple<int, int, int, bool>> all;
  for (int p = 0; p < int(patterns().size()); ++p)
    for (int w = 0; w < int(sizeof k_writers / sizeof k_writers[0]); ++w)
      for (int readers : {1, 2, 8})
        for (bool from_disk : {false, true}) {
          const Pattern& pattern = patterns()[size_t(p)];
          if (k_writers[w].concurrent && pattern.phases.size() == 1) continue;
          if (from_disk && pattern.big > 0) continue;
          all.emplace_back(p, w, readers, from_disk);
        }
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ThreadsSettings, testing::ValuesIn(cases()),
    [](const testing::TestParamInfo<std::tuple<int, int, int, bool>>& info) {
      const Writers& w = k_writers[std::get<1>(info.param)];
      const int readers = std::get<2>(info.param);
      return std::string(patterns()[size_t(std::get<0>(info.param))].name) + "_" + std::to_string(w.threads) +
             (w.threads == 1 ? "_writer" : w.concurrent ? "_writers_changing_while_writing" : "_writers_in_phases") +
             "_" + std::to_string(readers) + (readers == 1 ? "_reader" : "_readers") +
             (std::get<3>(info.param) ? "_from_disk" : "_from_memory");
    });

}  // namespace
