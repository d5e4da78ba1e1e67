// Several threads reading plain input share a read-ahead of the caller's buffer: every record is
// still taken once and whole, positions are those one thread reads, the buffer is left at the end
// of the last item taken, and bad input fails as it does for one thread. Chunks are made small
// so that items cross them. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_support.hpp"
#include "thread_support.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

using namespace vorn_s;
using namespace streams_test;
using threads_test::run_threads;

namespace {

const char* const k_step_back =
    "vorn_s::istream::operator>> error - input cannot step back to the end of its last item.";
const char* const k_mid_record = "vorn_s::istream::operator>> error - read error in mid-record!";
const char* const k_token_error = "vorn_s::istream::operator>> error - read error on token input!";

// Record `id`: its event number, and a size that varies with it (about 50 to 2,000 bytes).
void make_record(VORN& record, int id) {
  record.clear();
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(id);
  e.setRunNo(id * 7);
  for (int i = 0; i < (id * 37) % 60; ++i)
    e.addDataVersionStrings(1).begin()->setText(std::string(threads_test::short_length(i), char('a' + (id + i) % 26)));
}

bool is_whole(VORN& record) {
  PhysicsEvent& e = record.getPhysicsEvent(0);
  const int id = e.getEventNo();
  if (e.getRunNo() != id * 7 || e.getDataVersionStrings().size() != (id * 37) % 60) return false;
  int i = 0;
  for (const DataVersionString& s : e.getDataVersionStrings()) {
    if (!threads_test::is_repeated(s.getText(), threads_test::short_length(i), char('a' + (id + i) % 26))) return false;
    ++i;
  }
  return true;
}

// Settings changed before record `at` is written.
struct Change {
  int at;
  int compression;
  int integrity;
};

// Records 1 to `count`, with the changes made where they say.
std::string write_file(int count, const std::vector<Change>& changes = {}) {
  std::ostringstream out;
  {
    ostream os(out);
    VORN record;
    for (int id = 1; id <= count; ++id) {
      for (const Change& c : changes) {
        if (c.at != id) continue;
        os.setIntegrityChecks(c.integrity);
        os.setCompression(c.compression);
      }
      make_record(record, id);
      os << record;
    }
  }
  return out.str();
}

// What a read of a whole file gave: every record's position by its id (a repeated id counts
// as broken), records not whole, and the errors thrown.
struct Outcome {
  std::map<int, streamposition> at;
  int broken = 0;
  std::multiset<std::string> errors;
};

// Reads `is` with `threads` threads until each meets the end of the input or an error. Each
// thread waits after its first read until every thread has read once: the read-ahead, which
// starts once two threads read, then runs whatever the threads' timing.
Outcome read_with(istream& is, int threads) {
  Outcome o;
  std::mutex guard;
  threads_test::first_reads primed(threads);
  run_threads(threads, [&](int) {
    VORN record;
    threads_test::first_read arrival(primed);
    try {
      for (;;) {
        const bool got = bool(is >> record);
        arrival.arrive();
        if (!got) break;
        const bool whole = is_whole(record);
        const int id = record.getPhysicsEvent(0).getEventNo();
        const streamposition p = is.getPosition();
        std::lock_guard<std::mutex> lock(guard);
        if (!whole || !o.at.emplace(id, p).second) ++o.broken;
      }
    } catch (const std::runtime_error& e) {
      arrival.arrive();
      std::lock_guard<std::mutex> lock(guard);
      o.errors.insert(e.what());
    }
  });
  return o;
}

Outcome read_bytes(const std::string& file, int threads, std::streamsize chunk, uint64_t* fills = nullptr) {
  detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, chunk);
  detail::counting_scope counting;
  std::istringstream in(file);
  istream is(in);
  Outcome o = read_with(is, threads);
  if (fills) *fills = counting.since(detail::stream_count::read_ahead_fills);
  return o;
}

// A buffer over a string that tells its place; it seeks nowhere, or only forward.
class one_way_buf : public std::streambuf {
 public:
  one_way_buf(const std::string& s, bool forward) : m_s(s), m_forward(forward) {
    char* b = &m_s[0];
    setg(b, b, b + m_s.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (dir != std::ios_base::cur) return pos_type(off_type(-1));
    if (off == 0) return pos_type(gptr() - eback());
    return seekpos(pos_type(gptr() - eback() + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    const off_type to = off_type(pos);
    if (!m_forward || to < gptr() - eback() || to > off_type(m_s.size())) return pos_type(off_type(-1));
    setg(eback(), eback() + to, egptr());
    return pos;
  }

 private:
  std::string m_s;
  bool m_forward;
};

struct Case {
  int threads;
  std::streamsize chunk;
};

}  // namespace

// Chunks from a few bytes (every item crosses several, and records span more than the chunks
// held, so that they are copied under the lock) through chunks that records run over (taken in
// pieces) up to the default: every record once and whole, at the place one thread reads it.
TEST(ReadAhead, EveryRecordOnceAtItsPlace) {
  const int count = 300;
  const Case cases[] = {{2, 5}, {8, 5}, {4, 64}, {8, 1000}, {3, 4096}, {8, std::streamsize(1) << 20}};
  for (int integrity : {k_no_integrity, k_crc32_integrity}) {
    const std::string file = write_file(count, {{1, k_no_compression, integrity}});
    const Outcome one = read_bytes(file, 1, 64);
    ASSERT_EQ(size_t(count), one.at.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.threads) + " threads, chunks of " + std::to_string(c.chunk));
      uint64_t fills = 0;
      testing::internal::CaptureStderr();
      const Outcome many = read_bytes(file, c.threads, c.chunk, &fills);
      EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "CRC warnings";
      EXPECT_GT(fills, 0u) << "the read-ahead did not run";
      // All but the first few records are read ahead, in chunks of the size asked for.
      EXPECT_GE(fills, uint64_t(file.size() / 2) / uint64_t(c.chunk)) << "chunks larger than asked for";
      EXPECT_EQ(0, many.broken);
      EXPECT_TRUE(many.errors.empty());
      EXPECT_TRUE(one.at == many.at);
    }
  }
}

// Records that lie within one chunk are decoded there, the chunk's buffer held until then (more
// threads than buffers: chunks wait for one), with either reader: every record once, whole and
// at its place, and corrupt CRC-32s reported as when one thread reads. A thread that stops
// between records holds no buffer: the others read on to the end through chunks read again and
// again. Records right behind the chunk being read are taken in place too here, so that how many
// are does not depend on the timing of the threads.
TEST(ReadAhead, RecordsTakenInPlace) {
  const int count = 300;
  const std::string plain = write_file(count);
  std::string crc = write_file(count, {{1, k_no_compression, k_crc32_integrity}});
  const Outcome at = read_bytes(crc, 1, 64);
  ASSERT_EQ(size_t(count), at.at.size());
  // The last byte of the CRC-32s of records 100 and 201.
  for (int id : {101, 202}) crc[size_t(at.at.at(id).block_start) - 1] ^= 0x5a;
  const struct {
    int threads;
    std::streamsize chunk;
    bool general;
    const std::string* file;
  } cases[] = {
      {2, 4096, false, &plain}, {8, 3000, false, &plain}, {8, 4096, true, &plain}, {16, 2500, false, &plain},
      {4, 1 << 20, false, &crc}, {8, 5000, false, &crc}, {8, 1 << 20, true, &crc}, {16, 4096, false, &crc},
  };
  for (const std::string* file : {&plain, static_cast<const std::string*>(&crc)}) {
    testing::internal::CaptureStderr();
    const Outcome one = read_bytes(*file, 1, 64);
    const std::string one_err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(size_t(count), one.at.size());
    size_t warnings = 0;
    for (size_t at = one_err.find("WARNING: crc"); at != std::string::npos; at = one_err.find("WARNING: crc", at + 1))
      ++warnings;
    EXPECT_EQ(file == &crc ? 2u : 0u, warnings);
    for (const auto& c : cases) {
      if (c.file != file) continue;
      SCOPED_TRACE(std::to_string(c.threads) + " threads, chunks of " + std::to_string(c.chunk) +
                   (c.general ? ", general reader" : "") + (file == &crc ? ", CRC-32s" : ""));
      detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, c.chunk);
      detail::switch_scope<bool> copies(detail::stream_switches::copy_behind_reading, false);
      detail::switch_scope<bool> readers(detail::stream_switches::general_reading, c.general);
      detail::counting_scope counting;
      std::istringstream in(*file);
      istream is(in);
      testing::internal::CaptureStderr();
      const Outcome many = read_with(is, c.threads);
      EXPECT_EQ(one_err, testing::internal::GetCapturedStderr());
      EXPECT_GT(counting.since(detail::stream_count::records_in_place), uint64_t(count / 2));
      EXPECT_EQ(uint64_t(count), counting.since(c.general ? detail::stream_count::general_records
                                                          : detail::stream_count::direct_records));
      EXPECT_EQ(0, many.broken);
      EXPECT_TRUE(many.errors.empty());
      EXPECT_TRUE(one.at == many.at);
    }
  }

  detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, 2048);
  detail::switch_scope<bool> copies(detail::stream_switches::copy_behind_reading, false);
  detail::counting_scope counting;
  std::istringstream in(plain);
  istream is(in);
  std::atomic<int> stage{0};
  std::atomic<int> read{0};
  run_threads(5, [&](int t) {
    VORN record;
    if (t == 0) {
      // Reads once the others have, then waits until they have read everything.
      while (stage.load() < 4) std::this_thread::yield();
      ASSERT_TRUE(bool(is >> record));
      ++read;
      stage = 5;
      while (stage.load() < 9) std::this_thread::yield();
      EXPECT_FALSE(bool(is >> record));
      return;
    }
    ASSERT_TRUE(bool(is >> record));
    ++read;
    ++stage;
    while (stage.load() < 5) std::this_thread::yield();
    while (is >> record) ++read;
    ++stage;
  });
  EXPECT_EQ(count, read.load());
  EXPECT_GT(counting.since(detail::stream_count::read_ahead_fills), uint64_t(30));
  EXPECT_GT(counting.since(detail::stream_count::records_in_place), uint64_t(count / 2));
}

// Status tokens amid the records: an integrity change is read through the chunks, a change to
// compression stops the read-ahead at the token's end, and the decompressors of every thread go
// on from there.
TEST(ReadAhead, StatusTokensMidFile) {
  const int count = 240;
  const std::vector<std::vector<Change>> layouts = {
      {{60, k_no_compression, k_crc32_integrity}, {150, k_no_compression, k_no_integrity}},
      {{100, k_z_compression, k_no_integrity}},
      {{30, k_no_compression, k_crc32_integrity}, {120, k_bz2_compression, k_crc32_integrity}},
  };
  for (size_t l = 0; l < layouts.size(); ++l) {
    const std::string file = write_file(count, layouts[l]);
    const Outcome one = read_bytes(file, 1, 64);
    ASSERT_EQ(size_t(count), one.at.size()) << l;
    for (std::streamsize chunk : {std::streamsize(7), std::streamsize(512), std::streamsize(1) << 20}) {
      SCOPED_TRACE("layout " + std::to_string(l) + ", chunks of " + std::to_string(chunk));
      uint64_t fills = 0;
      testing::internal::CaptureStderr();
      const Outcome many = read_bytes(file, 4, chunk, &fills);
      EXPECT_EQ("", testing::internal::GetCapturedStderr());
      EXPECT_GT(fills, 0u);
      EXPECT_EQ(0, many.broken);
      EXPECT_TRUE(many.errors.empty()) << *many.errors.begin();
      EXPECT_TRUE(one.at == many.at);
    }
  }
}

// Once the read-ahead stops, the caller's buffer stands at the end of the last item taken: after
// the stream is destroyed, and when a thread repositions the stream.
TEST(ReadAhead, BufferAtTheLastItemOnceStopped) {
  const int count = 200;
  const std::string file = write_file(count);
  const Outcome one = read_bytes(file, 1, 64);
  ASSERT_EQ(size_t(count), one.at.size());
  // Two threads have read once each; then four more take records until `taken` were read.
  auto start = [](istream& is) {
    VORN record;
    std::thread other([&] { EXPECT_TRUE(bool(is >> record)); });
    other.join();
    EXPECT_TRUE(bool(is >> record));
  };
  // In large chunks, records after a taken one are dealt out to the threads that ask next: those
  // that no thread claimed were not taken.
  for (std::streamsize chunk : {100, 1 << 16})
  for (int taken : {2, 57, 133, count}) {
    std::istringstream in(file);
    {
      detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, chunk);
      detail::counting_scope counting;
      istream is(in);
      start(is);
      std::atomic<int> left{taken - 2};
      run_threads(4, [&](int) {
        VORN record;
        while (left.fetch_sub(1) > 0) ASSERT_TRUE(bool(is >> record));
      });
      EXPECT_GT(counting.since(detail::stream_count::read_ahead_fills), 0u);
    }
    const uint64_t end = taken < count ? one.at.at(taken + 1).block_start : uint64_t(file.size());
    EXPECT_EQ(end, uint64_t(std::streamoff(in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in))))
        << taken << " records taken in chunks of " << chunk;
  }

  // Threads read records 1 to 100; this thread goes back to record 40, and the threads read on
  // from there to the end, every record once and at its place.
  detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, 300);
  detail::counting_scope counting;
  std::istringstream in(file);
  istream is(in);
  start(is);
  std::mutex guard;
  std::map<int, int> times;
  auto take = [&](VORN& record) {
    const int id = record.getPhysicsEvent(0).getEventNo();
    EXPECT_TRUE(one.at.at(id) == is.getPosition()) << id;
    std::lock_guard<std::mutex> lock(guard);
    ++times[id];
  };
  std::atomic<int> left{98};
  run_threads(4, [&](int) {
    VORN record;
    while (left.fetch_sub(1) > 0) {
      ASSERT_TRUE(bool(is >> record));
      take(record);
    }
  });
  is.setPosition(one.at.at(40));
  VORN record;
  ASSERT_TRUE(bool(is >> record));
  EXPECT_EQ(40, record.getPhysicsEvent(0).getEventNo());
  EXPECT_TRUE(one.at.at(40) == is.getPosition());
  run_threads(4, [&](int) {
    VORN mine;
    while (is >> mine) take(mine);
  });
  EXPECT_GT(counting.since(detail::stream_count::read_ahead_fills), 0u);
  for (int id = 3; id <= count; ++id) EXPECT_EQ(id < 40 || id > 100 ? 1 : 2, times[id] + (id == 40)) << id;
}

// A buffer that tells its place but cannot seek there gets no read-ahead and reads as before; one
// that seeks only forward gets one, cannot step back when compressed data begins, and says so.
TEST(ReadAhead, BufferThatCannotStepBack) {
  const std::string plain = write_file(150);
  const std::string switching = write_file(150, {{80, k_z_compression, k_no_integrity}});
  // Many blocks: between two of them the decompressor holds bytes of the next, which such a
  // buffer cannot give back to the threads' blocks; the decompressor reads on.
  const std::string compressed = write_file(150, {{1, k_z_compression, k_no_integrity}, {2, k_z_compression, k_crc32_integrity}});
  for (const std::string* file : {&plain, &switching, &compressed}) {
    detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, 64);
    detail::counting_scope counting;
    one_way_buf buf(*file, false);
    std::istream in(&buf);
    istream is(in);
    const Outcome o = read_with(is, 4);
    EXPECT_EQ(0u, counting.since(detail::stream_count::read_ahead_fills));
    EXPECT_EQ(150u, o.at.size());
    EXPECT_EQ(0, o.broken);
    EXPECT_TRUE(o.errors.empty());
  }
  {
    detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, 64);
    detail::counting_scope counting;
    one_way_buf buf(plain, true);
    std::istream in(&buf);
    istream is(in);
    const Outcome o = read_with(is, 4);
    EXPECT_GT(counting.since(detail::stream_count::read_ahead_fills), 0u);
    EXPECT_EQ(150u, o.at.size());
    EXPECT_TRUE(o.errors.empty());
  }
  // One chunk holds the whole file, so the buffer has passed the token when compression begins.
  detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, std::int64_t(2 * switching.size()));
  detail::counting_scope counting;
  one_way_buf buf(switching, true);
  std::istream in(&buf);
  istream is(in);
  const Outcome o = read_with(is, 4);
  EXPECT_GT(counting.since(detail::stream_count::read_ahead_fills), 0u);
  // The failure is the stream's: every thread ends with it.
  EXPECT_EQ(4u, o.errors.count(k_step_back));
  EXPECT_EQ(4u, o.errors.size());
  EXPECT_EQ(0, o.broken);
  EXPECT_EQ(79u, o.at.size());
  for (const auto& r : o.at) EXPECT_LT(r.first, 80);
}

// Bad or cut input after good records: the good records are taken once each and the error one
// thread meets is thrown to every thread, except a record's own that framing holds whole, which
// only the thread reading that record meets.
TEST(ReadAhead, BadInputFailsAsForOneThread) {
  // Records 1 to 120, and the bytes of record 121 alone, with and without a CRC-32.
  const std::string good = write_file(120);
  const std::string last = write_file(121).substr(good.size());
  const std::vector<Change> crc = {{1, k_no_compression, k_crc32_integrity}};
  const std::string crc_good = write_file(120, crc);
  const std::string crc_last = write_file(121, crc).substr(crc_good.size());
  const struct {
    const char* name;
    std::string file;
    size_t records;
    bool record_alone = false;  // an error of that record, not of the stream
  } cases[] = {
      {"cut in a size word", good + last.substr(0, 2), 120},
      {"cut in a record", good + last.substr(0, last.size() - 3), 120},
      {"cut in a CRC", crc_good + crc_last.substr(0, crc_last.size() - 2), 120},
      {"negative size", good + Bytes().i32(-1).str() + std::string(40, '\0'), 120},
      {"oversized size", good + Bytes().i32(int32_t(k_max_record_size) + 1).str() + std::string(40, '\0'), 120},
      {"claims more than the chunks", good + Bytes().i32(1 << 20).str() + std::string(5000, '\0'), 120},
      {"short token", good + Bytes().i32(1).i32(4).i32(0).str(), 120},
      {"cut token", good + Bytes().i32(1).i32(8).i32(0).str(), 120},
      {"unknown format", good + Bytes().i32(1).i32(8).i32(1).i32(0).str(), 120},
      {"frame past its record", good + Bytes().frame(Bytes().i32(100).i32(0)).str(), 120, true},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const Outcome one = read_bytes(c.file, 1, 64);
    const std::string one_err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(c.records, one.at.size()) << c.name;
    for (std::streamsize chunk : {std::streamsize(6), std::streamsize(777), std::streamsize(1) << 20}) {
      testing::internal::CaptureStderr();
      uint64_t fills = 0;
      const Outcome many = read_bytes(c.file, 4, chunk, &fills);
      EXPECT_EQ(one_err, testing::internal::GetCapturedStderr()) << c.name << " " << chunk;
      EXPECT_GT(fills, 0u) << c.name << " " << chunk;
      EXPECT_EQ(0, many.broken) << c.name << " " << chunk;
      EXPECT_TRUE(one.at == many.at) << c.name << " " << chunk;
      ASSERT_GE(1u, one.errors.size()) << c.name;
      if (one.errors.empty()) {
        EXPECT_TRUE(many.errors.empty()) << c.name << " " << chunk;
        continue;
      }
      EXPECT_EQ(c.record_alone ? 1u : 4u, many.errors.count(*one.errors.begin())) << c.name << " " << chunk;
      EXPECT_EQ(many.errors.size(), many.errors.count(*one.errors.begin())) << c.name << " " << chunk;
    }
  }
  // The cases stand for what they name.
  EXPECT_EQ(1u, read_bytes(cases[1].file, 1, 64).errors.count(k_mid_record));
  EXPECT_EQ(1u, read_bytes(cases[6].file, 1, 64).errors.count(k_token_error));
}

// A record whose framing is whole but whose contents do not decode, among others: the thread
// that takes it hears of it, and the threads read on after it, every other record once and whole.
TEST(ReadAhead, ARecordThatDoesNotDecodeFailsAlone) {
  const char* const frame_overrun =
      "vorn_s::istream::operator>> error - frame extends beyond the bytes of its enclosing frame!";
  const std::string front = write_file(120), all = write_file(240);
  const std::string file = front + Bytes().frame(Bytes().i32(100).empty_frame()).str() + all.substr(front.size());
  for (const int threads : {1, 4})
    for (const std::streamsize chunk : {std::streamsize(6), std::streamsize(777), std::streamsize(1) << 20}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " + std::to_string(chunk));
      threads_test::watchdog dog("a record that does not decode", std::chrono::seconds(60));
      detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, chunk);
      std::istringstream in(file);
      istream is(in);
      std::mutex guard;
      std::vector<int> ids;
      std::multiset<std::string> errors;
      int broken = 0;
      run_threads(threads, [&](int) {
        VORN record;
        // A thread that keeps meeting errors stops after a few.
        for (int failed = 0; failed < 3;) {
          try {
            if (!(is >> record)) break;
            const bool whole = is_whole(record);
            std::lock_guard<std::mutex> lock(guard);
            ids.push_back(record.getPhysicsEvent(0).getEventNo());
            if (!whole) ++broken;
          } catch (const std::exception& e) {
            ++failed;
            std::lock_guard<std::mutex> lock(guard);
            errors.insert(e.what());
          }
        }
      });
      std::sort(ids.begin(), ids.end());
      std::vector<int> expected(240);
      for (int i = 0; i < 240; ++i) expected[size_t(i)] = i + 1;
      EXPECT_EQ(expected, ids);
      EXPECT_EQ(0, broken);
      EXPECT_EQ(std::multiset<std::string>{frame_overrun}, errors);
    }
}

// Compressed input: the blocks that the threads decode in parallel give every record at the
// place one thread gives it, whatever tokens stand inside the compressed data, and bad input
// gives the records and the error that one thread gives.
TEST(ReadAhead, CompressedInputAsForOneThread) {
  const int n = 400;
  std::vector<std::pair<std::string, std::string>> files;
  for (const int cmp : {k_z_compression, k_bz2_compression}) {
    const std::string name = cmp == k_z_compression ? "zlib" : "bzip2";
    const std::string other = cmp == k_z_compression ? "bzip2" : "zlib";
    const int other_cmp = cmp == k_z_compression ? k_bz2_compression : k_z_compression;
    files.emplace_back(name, write_file(n, {{1, cmp, k_no_integrity}}));
    files.emplace_back(name + " with CRC checks toggled",
                       write_file(n, {{1, cmp, k_no_integrity}, {90, cmp, k_crc32_integrity},
                                      {91, cmp, k_no_integrity}, {300, cmp, k_crc32_integrity}}));
    files.emplace_back(name + " to plain and back",
                       write_file(n, {{1, cmp, k_no_integrity}, {150, k_no_compression, k_no_integrity},
                                      {151, cmp, k_no_integrity}, {320, k_no_compression, k_crc32_integrity}}));
    files.emplace_back(name + " to " + other + " and back",
                       write_file(n, {{1, cmp, k_no_integrity}, {100, other_cmp, k_no_integrity},
                                      {250, cmp, k_crc32_integrity}}));
  }
  for (const auto& f : files) {
    const std::string& file = f.second;
    const size_t header = file.find("</VORN>\n") + 8;
    std::vector<std::pair<std::string, std::string>> inputs = {{"whole", file}};
    for (const size_t part : {3, 2}) {
      const size_t at = header + (file.size() - header) / part;
      std::string flipped = file;
      for (size_t i = at; i < at + 6; ++i) flipped[i] = char(~flipped[i]);
      inputs.emplace_back("flipped at 1/" + std::to_string(part), flipped);
      inputs.emplace_back("cut at 1/" + std::to_string(part), file.substr(0, at));
    }
    for (const auto& in : inputs) {
      const std::string what = f.first + ", " + in.first;
      const bool whole = in.first == "whole";
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      const Outcome one = read_bytes(in.second, 1, 1 << 20);
      testing::internal::GetCapturedStdout();
      const std::string one_err = testing::internal::GetCapturedStderr();
      if (whole) {
        EXPECT_EQ(size_t(n), one.at.size()) << what;
        EXPECT_TRUE(one.errors.empty()) << what;
      }
      for (const int threads : {2, 8}) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const Outcome many = read_bytes(in.second, threads, 1 << 20);
        testing::internal::GetCapturedStdout();
        const std::string many_err = testing::internal::GetCapturedStderr();
        if (whole) {
          EXPECT_EQ(0, many.broken) << what << ", " << threads;
          EXPECT_EQ(one_err, many_err) << what << ", " << threads;
          EXPECT_TRUE(one.at == many.at) << what << ", " << threads << ": " << many.at.size() << " records";
          EXPECT_TRUE(many.errors.empty()) << what << ", " << threads;
          continue;
        }
        // One thread stops at its error; the others read on past it, each to an error or the end.
        for (const auto& r : one.at) {
          const auto found = many.at.find(r.first);
          EXPECT_TRUE(found != many.at.end() && found->second.block_start == r.second.block_start &&
                      found->second.block_offset == r.second.block_offset)
              << what << ", " << threads << ": record " << r.first;
        }
        for (const std::string& e : one.errors) EXPECT_EQ(1u, many.errors.count(e) > 0) << what << ", " << threads << ": " << e;
      }
    }
  }
}
