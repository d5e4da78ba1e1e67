// Several threads writing one file through one stream, each its own records and setting changes
// as the input says, the file then read back by one thread and by several. Every record written
// must be read once and whole, with no CRC-32 warning; one reader must give each writer's records
// in that writer's order; several readers the records one reader gives. When the writers take
// turns in input order, one reader must also give the records written between two setting
// changes after those written before the first and before those written after the second (in
// between, threads' compressors may hand their records over in any order), each in the settings
// in force when it was written.
//
// Input: a first byte, then one byte per step. The first byte: bits 0-1 the writers less one,
// bit 2 whether they take turns in input order (else each runs its own steps at once), bits 3-4
// the readers less two (2 to 4), bits 5-7 the read-ahead chunk (16 bytes << 2 * value). A step:
// bits 5-7 the writer (modulo their number), bits 0-4 what it does: 0 to 2 compression off, zlib,
// bzip2; 3 and 4 CRC-32s off and on; 5 to 31 a record of that shape.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

namespace {

constexpr int k_max_threads = 4;
constexpr size_t k_max_steps = 96;

record_fuzz::pool& workers() {
  static record_fuzz::pool& p = *new record_fuzz::pool(k_max_threads);  // its threads wait on it to the end
  return p;
}

// Counts what the library writes on std::cerr (CRC-32 warnings) from any thread.
class counting_buf : public std::streambuf {
 public:
  std::atomic<long> bytes{0};

 protected:
  int_type overflow(int_type c) override {
    ++bytes;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += long(n);
    return n;
  }
};
counting_buf warnings;

struct Step {
  int writer;
  int what;
};

// Record `seq` of writer `writer` in shape `shape` (0 to 26): some short strings, the last shape
// one string longer than a zlib block takes in.
void make_record(vorn_s::VORN& record, int writer, int seq, int shape) {
  record.clear();
  vorn_s::PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(writer);
  e.setRunNo(seq);
  if (shape == 26) {
    std::string text(40000, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char((i * 131 + size_t(seq) * 7 + size_t(writer)) % 251);
    e.addDataVersionStrings(1).begin()->setText(text);
    return;
  }
  for (int i = 0; i < shape; ++i)
    e.addDataVersionStrings(1).begin()->setText(std::string(size_t((i * 7 + seq) % 50), char('a' + (writer + i) % 26)));
}

struct Written {
  int writer, seq;
  int compression, integrity;  // in force when it was written, when the writers took turns
  std::string bytes;           // its plain encoding
  int phase = 0;               // setting changes that took effect before it, when they took turns
};

struct Read {
  std::vector<Written> records;  // in the order read, with the settings read in
  bool failed = false;
  std::string error;
};

// Writes the steps: each writer its own, in turns or at once. Returns the file; the records in
// the order of their steps.
std::string write(const std::vector<Step>& steps, int writers, bool turns, std::vector<Written>& written) {
  std::ostringstream out;
  std::vector<int> record_of(steps.size(), -1);  // the index in `written` of a step's record
  std::vector<int> seqs(size_t(writers), 0);
  int compression = vorn_s::k_no_compression, integrity = vorn_s::k_no_integrity, phase = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const int what = steps[i].what;
    const int before = compression | integrity;
    if (what < 3) compression = what == 0 ? vorn_s::k_no_compression : what == 1 ? vorn_s::k_z_compression : vorn_s::k_bz2_compression;
    else if (what < 5) integrity = what == 3 ? vorn_s::k_no_integrity : vorn_s::k_crc32_integrity;
    if (what < 5) {
      phase += (compression | integrity) != before;
      continue;
    }
    vorn_s::VORN record;
    const int w = steps[i].writer;
    make_record(record, w, seqs[size_t(w)], what - 5);
    record_of[i] = int(written.size());
    written.push_back({w, seqs[size_t(w)]++, compression, integrity, record_fuzz::encode(record), phase});
  }
  std::atomic<size_t> turn{0};
  std::mutex m;
  std::string error;
  {
    vorn_s::ostream os(out);
    workers().run(writers, [&](int t) {
      vorn_s::VORN record;
      for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].writer != t) continue;
        if (turns)
          while (turn.load() != i) std::this_thread::yield();
        try {
          const int what = steps[i].what;
          if (what == 0) os.setCompression(vorn_s::k_no_compression);
          else if (what == 1) os.setCompression(vorn_s::k_z_compression);
          else if (what == 2) os.setCompression(vorn_s::k_bz2_compression);
          else if (what == 3) os.setIntegrityChecks(vorn_s::k_no_integrity);
          else if (what == 4) os.setIntegrityChecks(vorn_s::k_crc32_integrity);
          else {
            const Written& r = written[size_t(record_of[i])];
            make_record(record, r.writer, r.seq, what - 5);
            os << record;
          }
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(m);
          error = e.what();
        }
        // The next step's writer waits for this one: turns pass in input order.
        if (turns) turn.store(i + 1);
      }
    });
  }
  if (!error.empty()) {
    std::fprintf(stderr, "a write failed: %s\n", error.c_str());
    std::abort();
  }
  return out.str();
}

Read read(const std::string& file, int readers, int64_t chunk) {
  record_fuzz::run_buffer buffer;
  buffer.assign(file.data(), file.size(), 0);
  std::istream in(&buffer);
  Read r;
  std::mutex m;
  try {
    vorn_s::istream is(in);
    auto reader = [&](int) {
      std::vector<Written> mine;
      std::string error;
      try {
        vorn_s::VORN record;
        while (is >> record) {
          const vorn_s::PhysicsEvent& e = record.getPhysicsEvent(0);
          mine.push_back(
              {e.getEventNo(), e.getRunNo(), is.getCompression(), is.getIntegrityChecks(), record_fuzz::encode(record)});
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::lock_guard<std::mutex> lock(m);
      r.records.insert(r.records.end(), mine.begin(), mine.end());
      if (!error.empty()) {
        r.failed = true;
        r.error = error;
      }
    };
    if (readers == 1) {
      reader(0);
    } else {
      vorn_s::detail::switch_scope<std::int64_t> chunks(vorn_s::detail::stream_switches::read_ahead_chunk, chunk);
      workers().run(readers, reader);
    }
  } catch (const std::exception& e) {
    r.failed = true;
    r.error = e.what();
  }
  return r;
}

[[noreturn]] void fail(const char* what, int writers, bool turns, int readers, size_t records) {
  std::fprintf(stderr, "%s (%d writers%s, %d readers, %zu records written)\n", what, writers,
               turns ? " taking turns" : "", readers, records);
  std::abort();
}

std::vector<std::string> sorted_bytes(const std::vector<Written>& records) {
  std::vector<std::string> bytes;
  for (const Written& r : records) bytes.push_back(r.bytes);
  std::sort(bytes.begin(), bytes.end());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  std::cerr.rdbuf(&warnings);
  workers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int writers = 1 + (data[0] & 3);
  const bool turns = (data[0] & 4) != 0;
  const int readers = 2 + ((data[0] >> 3) & 3) % 3;
  const int64_t chunk = int64_t(16) << (2 * (data[0] >> 5));
  std::vector<Step> steps;
  for (size_t i = 1; i < size && steps.size() < k_max_steps; ++i) steps.push_back({(data[i] >> 5) % writers, data[i] & 31});

  std::vector<Written> written;
  const std::string file = write(steps, writers, turns, written);
  warnings.bytes = 0;
  const Read alone = read(file, 1, 0);
  const Read together = read(file, readers, chunk);
  if (warnings.bytes.load() != 0) fail("a CRC-32 warning", writers, turns, readers, written.size());
  if (alone.failed) fail(("one reader failed: " + alone.error).c_str(), writers, turns, readers, written.size());
  if (together.failed) fail(("several readers failed: " + together.error).c_str(), writers, turns, readers, written.size());

  // One reader: every record once and whole, each writer's in its order; in turns, each among
  // the records of its settings' stretch, in those settings.
  if (alone.records.size() != written.size()) fail("one reader read another number of records", writers, turns, readers, written.size());
  std::vector<int> next(size_t(writers), 0);
  std::vector<std::vector<size_t>> index_of(static_cast<size_t>(writers));  // a writer's records in `written`
  for (size_t i = 0; i < written.size(); ++i) index_of[size_t(written[i].writer)].push_back(i);
  int phase = 0;
  for (size_t i = 0; i < alone.records.size(); ++i) {
    const Written& got = alone.records[i];
    if (got.writer < 0 || got.writer >= writers || got.seq != next[size_t(got.writer)])
      fail("one reader read a writer's records out of order", writers, turns, readers, written.size());
    const Written& want = written[index_of[size_t(got.writer)][size_t(next[size_t(got.writer)]++)]];
    if (!turns) continue;
    if (want.phase < phase) fail("one reader read a record after a later setting change", writers, turns, readers, written.size());
    phase = want.phase;
    if (got.compression != want.compression || got.integrity != want.integrity)
      fail("one reader read a record in other settings", writers, turns, readers, written.size());
  }
  if (sorted_bytes(alone.records) != sorted_bytes(written)) fail("one reader read records not as written", writers, turns, readers, written.size());
  if (sorted_bytes(together.records) != sorted_bytes(alone.records))
    fail("several readers read other records than one", writers, turns, readers, written.size());
  return 0;
}
