// Places handed to setPosition that do not name a record: position 0 (a default streamposition,
// and the place an output stream reports before its first record), input that cannot seek, a
// place past the end of the data, a skip that outlived the input, and the place a thread reports
// between a move and its next read; the place a thread reports after the end of input; and moves
// forward and back within a compressed block and to another block. Each case runs on one thread,
// and on several threads while one of them moves the stream; each checks which records come, how
// often, whole, at the place that reading the file names, the error, and that no CRC-32 warning
// is printed. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

using namespace vorn_s;
using threads_test::fifo;
using threads_test::make_record;
using threads_test::watchdog;

namespace {

// Enough records for two bzip2 blocks.
constexpr int k_records = 1200;
constexpr int k_threads = 4;
const char* const k_cannot_move = "vorn_s::istream::setPosition error - input stream cannot be repositioned!";
const char* const k_crc_warning = "WARNING: crc data integrity check failed";

const std::vector<threads_test::file_mode> k_modes = threads_test::file_modes(k_records);
const int k_mode_count = int(k_modes.size());

// A mode's file, made once per test program: its bytes, the place each record begins as one
// reader reports it (by record number, from 1), and what the writer reported before record 1.
struct Input {
  std::string bytes;
  std::vector<streamposition> at;
  streamposition writer_first;
  std::string path;  // the bytes as a file
  ~Input() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

const Input& input_of(int mode) {
  static std::vector<Input> inputs(k_modes.size());
  Input& in = inputs[size_t(mode)];
  if (!in.bytes.empty()) return in;
  in.bytes = threads_test::write_file(k_modes[size_t(mode)], k_records, &in.writer_first);
  std::istringstream src(in.bytes);
  istream is(src);
  VORN record;
  in.at.resize(k_records + 1);
  while (is >> record) in.at[size_t(record.getPhysicsEvent(0).getRunNo())] = is.getPosition();
  for (int id = 1; id <= k_records; ++id)
    if (in.at[size_t(id)].block_start == 0) ADD_FAILURE() << "record " << id << " not read from the file";
  in.path = testing::TempDir() + "positions_" + std::to_string(getpid()) + "_" + k_modes[size_t(mode)].name + ".vorn";
  std::ofstream(in.path, std::ios::binary).write(in.bytes.data(), std::streamsize(in.bytes.size()));
  return in;
}

// What the readers got: record numbers (-1 for a record that was not whole) in the order each
// thread read them, per pass, and the errors of the reads and of the moves.
class tally {
 public:
  static constexpr int k_passes = 16;
  // `at`: the place each record begins, by record number.
  explicit tally(const std::vector<streamposition>& at) : m_at(at) {}

  // One read; false at the end of input or on an error. The place the thread reports for the
  // record is checked against `at`.
  bool read(istream& is, VORN& record, int pass = 0, int* id = nullptr) {
    const std::optional<int> got = threads_test::read_one(is, record, m_mutex, m_read_errors);
    if (!got) return false;
    if (id) *id = *got;
    ++m_total;
    const streamposition place = is.getPosition();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen[pass].push_back(*got);
    if (*got > 0 && place != m_at[size_t(*got)] && m_misplaced++ == 0)
      m_first_misplaced = "record " + std::to_string(*got) + " at " + text(place) + ", in the file at " +
                          text(m_at[size_t(*got)]);
    return true;
  }
  // A move; its error, if any, is kept.
  void move(istream& is, const streamposition& to) {
    try {
      is.setPosition(to);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_move_errors.push_back(e.what());
    }
  }
  int total() const { return m_total.load(); }
  static std::string text(const streamposition& p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%llu/%u/%#x", static_cast<unsigned long long>(p.block_start), p.block_offset,
                  p.block_status);
    return buf;
  }
  const std::vector<int>& seen(int pass) const { return m_seen[pass]; }
  // How often each record came in `pass`, by record number.
  std::vector<int> counts(int pass) const {
    std::vector<int> n(k_records + 1, 0);
    for (int id : m_seen[pass]) n[size_t(std::max(id, 0))] += 1;
    return n;
  }

  void expect_no_read_error() const { EXPECT_TRUE(m_read_errors.empty()) << m_read_errors.front(); }
  // Every record read was where reading the file puts it.
  void expect_at_places() const {
    EXPECT_EQ(0, m_misplaced) << "records at other places than in the file, the first: " << m_first_misplaced;
  }
  // Pass `pass` gave records `from` on, each once and none missing up to the last of them.
  void expect_run_from(int pass, int from) const {
    std::vector<int> ids = m_seen[pass];
    std::sort(ids.begin(), ids.end());
    ASSERT_FALSE(ids.empty()) << "pass " << pass << " read nothing";
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] != from + int(i)) {
        ADD_FAILURE() << "pass " << pass << ": from record " << from << " on, " << ids.size() << " records came, the "
                      << i + 1 << "th is " << ids[i];
        return;
      }
  }
  void expect_whole() const {
    for (const std::vector<int>& pass : m_seen)
      EXPECT_EQ(pass.end(), std::find(pass.begin(), pass.end(), -1)) << "a record read was not whole";
  }
  // The moves failed `n` times, each with the error of a move the input cannot make.
  void expect_move_errors(size_t n) const {
    EXPECT_EQ(n, m_move_errors.size());
    for (const std::string& e : m_move_errors) EXPECT_EQ(k_cannot_move, e);
  }
  // Pass `pass` gave records `from` to `to`, each once.
  void expect_range(int pass, int from, int to) const {
    const std::vector<int> n = counts(pass);
    for (int id = 1; id <= k_records; ++id)
      if (n[size_t(id)] != (id >= from && id <= to ? 1 : 0)) {
        ADD_FAILURE() << "pass " << pass << ": record " << id << " came " << n[size_t(id)] << " times, " << m_seen[pass].size()
                      << " records in all";
        return;
      }
  }
  // Pass `pass` of one thread gave records `from` to the last, in file order.
  void expect_rest_from(int pass, int from) const {
    expect_range(pass, from, k_records);
    ASSERT_FALSE(m_seen[pass].empty());
    EXPECT_EQ(from, m_seen[pass].front());
  }
  // Pass 0 is `runs` runs of reading from record 1 on, the last one to the end: record 1 came
  // `runs` times, no record more often than the one before it, and every record once at least.
  void expect_runs_from_start(int runs) const {
    const std::vector<int> n = counts(0);
    EXPECT_EQ(runs, n[1]) << "record 1";
    for (int id = 2; id <= k_records; ++id)
      if (n[size_t(id)] > n[size_t(id - 1)] || n[size_t(id)] == 0) {
        ADD_FAILURE() << "record " << id << " came " << n[size_t(id)] << " times, record " << id - 1 << " "
                      << n[size_t(id - 1)] << " times";
        return;
      }
  }

 private:
  const std::vector<streamposition>& m_at;
  mutable std::mutex m_mutex;
  std::vector<int> m_seen[k_passes];
  std::vector<std::string> m_read_errors, m_move_errors;
  std::atomic<int> m_total{0};
  int m_misplaced = 0;
  std::string m_first_misplaced;
};

// Bytes that cannot be sought in or told a position in, as a pipe's.
class unseekable_buf : public std::stringbuf {
 public:
  explicit unseekable_buf(const std::string& bytes) : std::stringbuf(bytes, std::ios_base::in) {}

 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
  pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
};

class unseekable_stream : public std::istream {
 public:
  explicit unseekable_stream(const std::string& bytes) : std::istream(nullptr), m_buf(bytes) { rdbuf(&m_buf); }

 private:
  unseekable_buf m_buf;
};

// What is written to std::cerr while it lives, kept and passed on.
class cerr_copy : public std::streambuf {
 public:
  cerr_copy() : m_old(std::cerr.rdbuf(this)) {}
  ~cerr_copy() override { std::cerr.rdbuf(m_old); }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.append(s, size_t(n));
    return m_old->sputn(s, n);
  }
  int sync() override { return m_old->pubsync(); }

 private:
  std::streambuf* m_old;
  std::mutex m_mutex;
  std::string m_text;
};

enum class kind {
  start_default,
  start_writer,
  pipe,
  unseekable,
  past_end_memory,
  past_end_file,
  skip_past_end,
  moved_position,
  after_end,
  forward_in_block,
  back_in_block,
  to_other_block
};
enum class source { memory, file, pipe, unseekable };

struct Case {
  kind what;
  int mode;
  int threads;
};

const char* name_of(kind k) {
  switch (k) {
    case kind::start_default: return "start_default";
    case kind::start_writer: return "start_writer";
    case kind::pipe: return "pipe";
    case kind::unseekable: return "unseekable";
    case kind::past_end_memory: return "past_end_memory";
    case kind::past_end_file: return "past_end_file";
    case kind::skip_past_end: return "skip_past_end";
    case kind::moved_position: return "moved_position";
    case kind::after_end: return "after_end";
    case kind::forward_in_block: return "forward_in_block";
    case kind::back_in_block: return "back_in_block";
    case kind::to_other_block: return "to_other_block";
  }
  return "?";
}

source source_of(kind k) {
  return k == kind::pipe             ? source::pipe
         : k == kind::unseekable    ? source::unseekable
         : k == kind::past_end_file ? source::file
                                    : source::memory;
}

// The stream's other threads read until the mover is done, then to the end; a reader that met
// the end of input looks again, since the mover may move the stream back.
void read_while_moving(istream& is, tally& t, const std::atomic<bool>& mover_done) {
  VORN record;
  for (;;) {
    while (t.read(is, record)) {
    }
    if (mover_done.load()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  while (t.read(is, record)) {
  }
}

// Thread 0 moves the stream to `to` after every `every` records it reads, `moves` times, while
// the others read; then every thread reads to the end.
void move_while_reading(istream& is, tally& t, int threads, int moves, int every, const streamposition& to) {
  std::atomic<bool> mover_done{false};
  threads_test::run_threads(threads, [&](int thread) {
    if (thread != 0) return read_while_moving(is, t, mover_done);
    VORN record;
    for (int m = 0; m < moves; ++m) {
      for (int i = 0; i < every && t.read(is, record);) ++i;
      t.move(is, to);
    }
    mover_done = true;
    while (t.read(is, record)) {
    }
  });
}

// ---- Moves within a block and to another one

bool compressed(const streamposition& p) { return (p.block_status & k_bits_compression) != 0; }

// Records `a` and `b` lie in one compressed block.
bool same_block(const Input& in, int a, int b) {
  const streamposition &pa = in.at[size_t(a)], &pb = in.at[size_t(b)];
  return compressed(pa) && compressed(pb) && pa.block_start == pb.block_start;
}

// A move from where record `from` was read to the place of record `to`.
struct move_pair {
  int from, to;
};

// The records of the block that holds the middle record, or of the largest block when that one
// holds fewer than 3; none in a file without compressed records.
std::vector<int> middle_block(const Input& in) {
  std::vector<int> largest, run;
  for (int id = 1; id <= k_records + 1; ++id) {
    if (!run.empty() && (id > k_records || !same_block(in, run.back(), id))) {
      if (run.size() >= 3 && run.front() <= k_records / 2 && run.back() >= k_records / 2) return run;
      if (run.size() > largest.size()) largest = run;
      run.clear();
    }
    if (id <= k_records && compressed(in.at[size_t(id)])) run.push_back(id);
  }
  return largest;
}

// Forward within a block: to the next record, where the decoder stands, and far ahead in the
// block. Plain files have no blocks: records close ahead.
std::vector<move_pair> forward_in_block(const Input& in) {
  const std::vector<int> block = middle_block(in);
  if (block.size() < 3) return {{k_records / 2, k_records / 2 + 1}, {k_records / 2, k_records / 2 + 4}};
  return {{block[0], block[1]}, {block[1], block[block.size() - 2]}};
}

// Back within a block: the forward moves reversed, and back to the record just read.
std::vector<move_pair> back_in_block(const Input& in) {
  std::vector<move_pair> pairs;
  for (const move_pair& p : forward_in_block(in)) pairs.push_back({p.to, p.from});
  pairs.push_back({pairs.front().from, pairs.front().from});
  return pairs;
}

// To the next block and back over the first block boundary after the middle record, and from
// near the start to near the end and back.
std::vector<move_pair> to_other_block(const Input& in) {
  int r = k_records / 2 + 1;
  while (r < k_records - 1 && same_block(in, r - 1, r)) ++r;
  return {{r - 1, r + 1}, {r + 1, r - 1}, {k_records / 10, 9 * k_records / 10}, {9 * k_records / 10, k_records / 10}};
}

std::vector<move_pair> moves_of(kind k, const Input& in) {
  return k == kind::forward_in_block ? forward_in_block(in) : k == kind::back_in_block ? back_in_block(in) : to_other_block(in);
}

// The threads read from the start until one of them has read record `from` of the first pair
// or a later one; thread 0 moves the stream to the place of `to`; they read on from there until
// record `to` + 2 or later came, and thread 0 moves the stream to the place of the next pair's
// `from`, and so on; after the last move they read to the end. Pass 2i holds the records read up
// to the move of pair i, pass 2i+1 those after it: each a run from the first record of its place
// on, the last one to the end of input.
void moves(const Case& c, istream& is, tally& t) {
  const Input& in = input_of(c.mode);
  const std::vector<move_pair> pairs = moves_of(c.what, in);
  ASSERT_LE(2 * pairs.size(), size_t(tally::k_passes));
  for (const move_pair& p : pairs) {
    if (c.what == kind::to_other_block) {
      ASSERT_NE(in.at[size_t(p.from)].block_start, in.at[size_t(p.to)].block_start) << p.from << " and " << p.to;
    } else if (compressed(in.at[k_records / 2])) {
      ASSERT_TRUE(same_block(in, p.from, p.to)) << p.from << " and " << p.to;
    }
  }
  std::atomic<int> highest{0};
  threads_test::barrier met(c.threads);
  threads_test::first_reads all(c.threads);
  threads_test::run_threads(c.threads, [&](int thread) {
    VORN record;
    threads_test::first_read first(all);
    int id = 0;
    auto read_until = [&](int pass, int at_least) {
      while (highest.load() < at_least && t.read(is, record, pass, &id)) {
        for (int h = highest.load(); h < id && !highest.compare_exchange_weak(h, id);) {
        }
        first.arrive();
      }
      first.arrive();
      met.arrive_and_wait();
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0 && thread == 0) {
        highest = 0;
        t.move(is, in.at[size_t(pairs[i].from)]);
      }
      met.arrive_and_wait();
      read_until(int(2 * i), pairs[i].from);
      if (thread == 0) {
        highest = 0;
        t.move(is, in.at[size_t(pairs[i].to)]);
      }
      met.arrive_and_wait();
      read_until(int(2 * i + 1), i + 1 < pairs.size() ? pairs[i].to + 2 : k_records + 1);
    }
  });
  t.expect_move_errors(0);
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE("from record " + std::to_string(pairs[i].from) + " to " + std::to_string(pairs[i].to));
    t.expect_run_from(int(2 * i), i == 0 ? 1 : pairs[i].from);
    t.expect_run_from(int(2 * i + 1), pairs[i].to);
    if (c.threads == 1) {
      ASSERT_FALSE(t.seen(int(2 * i + 1)).empty());
      EXPECT_EQ(pairs[i].to, t.seen(int(2 * i + 1)).front()) << "the first record after the move";
    }
  }
  t.expect_range(int(2 * pairs.size() - 1), pairs.back().to, k_records);
}

// ---- The place after the end of input

// Where a thread whose last record was `last` met the end of input: that record's place with
// its status bits, the place of a token after it, or the end of the data with the status bits
// in force there. Moved there, the stream reads that record again, the record after the token,
// or the end of input, without an error or a CRC-32 warning.
void expect_after_end(const Input& in, istream& is, tally& t, int pass, int last, const streamposition& place) {
  SCOPED_TRACE("last record " + std::to_string(last) + ", then the end of input at " + tally::text(place));
  VORN record;
  int id = 0;
  if (last == 0) {  // a thread that read nothing: its place reads without an error
    t.move(is, place);
    t.read(is, record, pass, &id);
    return;
  }
  const streamposition& mine = in.at[size_t(last)];
  enum { record_again, after_token, end_of_data } named;
  if (place.block_start == mine.block_start && place.block_offset == mine.block_offset) {
    named = record_again;
    EXPECT_EQ(tally::text(mine), tally::text(place)) << "the last record's place with other status bits";
  } else if (place.block_start == in.bytes.size() && place.block_offset == 0) {
    named = end_of_data;
    EXPECT_EQ(in.at[k_records].block_status, place.block_status) << "the end of the data with other status bits";
  } else {
    named = after_token;
    const auto after = [](const streamposition& x, const streamposition& y) {
      return x.block_start != y.block_start ? x.block_start > y.block_start : x.block_offset > y.block_offset;
    };
    EXPECT_TRUE(after(place, mine)) << "neither the last record's place nor one after it";
    if (last < k_records) {
      EXPECT_TRUE(after(in.at[size_t(last + 1)], place))
          << "not before the next record, at " << tally::text(in.at[size_t(last + 1)]);
    }
    EXPECT_EQ(mine.block_status, place.block_status) << "a token's place with other status bits than its record's";
  }
  t.move(is, place);
  const bool got = t.read(is, record, pass, &id);
  if (named == record_again) {
    EXPECT_TRUE(got) << "the last record is not read again";
    if (got) {
      EXPECT_EQ(last, id);
    }
  } else if (named == end_of_data || last == k_records) {
    EXPECT_FALSE(got) << "a record at the end of the data: " << id;
  } else {
    EXPECT_TRUE(got) << "no record after the token";
    if (got) {
      EXPECT_EQ(last + 1, id);
    }
  }
}

// ---- One thread

void one_thread(const Case& c, istream& is, tally& t) {
  const Input& in = input_of(c.mode);
  VORN record;
  int id = 0;
  switch (c.what) {
    case kind::start_default:
    case kind::start_writer: {
      const streamposition start = c.what == kind::start_default ? streamposition() : in.writer_first;
      EXPECT_EQ(0u, start.block_start);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.read(is, record));
      const streamposition third = is.getPosition();
      t.move(is, start);
      EXPECT_EQ(third, is.getPosition()) << "the place of the last record, until the next read";
      while (t.read(is, record, 1)) {
      }
      t.expect_move_errors(0);
      t.expect_range(0, 1, 3);
      t.expect_rest_from(1, 1);
      break;
    }
    case kind::pipe:
    case kind::unseekable:
    case kind::past_end_memory: {
      // A pipe cannot seek, and a string buffer cannot seek past its end: reading goes on where
      // it was.
      const bool cannot_seek = c.what != kind::past_end_memory;
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.read(is, record));
      const streamposition fifth = is.getPosition();
      if (cannot_seek) {
        t.move(is, in.at[2]);
        t.move(is, streamposition());
      } else {
        t.move(is, streamposition(in.bytes.size() + 100, 0, in.at[k_records].block_status));
      }
      t.expect_move_errors(cannot_seek ? 2 : 1);
      EXPECT_EQ(fifth, is.getPosition());
      while (t.read(is, record)) {
      }
      t.expect_range(0, 1, k_records);
      break;
    }
    case kind::past_end_file: {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.read(is, record));
      t.move(is, streamposition(in.bytes.size() + 100, 0, in.at[k_records].block_status));
      EXPECT_FALSE(t.read(is, record)) << "a place past the end is the end of input";
      t.move(is, in.at[7]);
      while (t.read(is, record, 1)) {
      }
      t.expect_move_errors(0);
      t.expect_range(0, 1, 5);
      t.expect_range(1, 7, k_records);
      break;
    }
    case kind::skip_past_end: {
      is.skip(k_records + 100);
      EXPECT_FALSE(t.read(is, record));
      t.move(is, in.at[5]);
      while (t.read(is, record, 1)) {
      }
      t.expect_move_errors(0);
      t.expect_range(0, 1, 0);
      t.expect_rest_from(1, 5);
      break;
    }
    case kind::moved_position: {
      // Pairs of records in differing parts of the mixed file.
      const int pairs[][2] = {{k_records / 10, k_records / 2},
                              {7 * k_records / 10, k_records / 10},
                              {k_records / 2, 9 * k_records / 10},
                              {1, k_records}};
      for (const auto& p : pairs) {
        t.move(is, in.at[size_t(p[0])]);
        ASSERT_TRUE(t.read(is, record, 0, &id));
        ASSERT_EQ(p[0], id);
        const streamposition last = is.getPosition();
        t.move(is, in.at[size_t(p[1])]);
        EXPECT_EQ(last, is.getPosition()) << p[0] << " then " << p[1];
        t.move(is, is.getPosition());
        ASSERT_TRUE(t.read(is, record, 0, &id));
        EXPECT_EQ(p[0], id) << "moved back after a move to " << p[1];
      }
      t.expect_move_errors(0);
      break;
    }
    case kind::after_end: {
      int last = 0;
      while (t.read(is, record, 0, &id)) last = id;
      t.expect_range(0, 1, k_records);
      expect_after_end(in, is, t, 1, last, is.getPosition());
      t.expect_move_errors(0);
      break;
    }
    case kind::forward_in_block:
    case kind::back_in_block:
    case kind::to_other_block: moves(c, is, t); break;
  }
}

// ---- Several threads, one of them (thread 0) moving the stream

void several_threads(const Case& c, istream& is, tally& t) {
  const Input& in = input_of(c.mode);
  std::atomic<bool> mover_done{false};
  threads_test::barrier met(c.threads);
  switch (c.what) {
    case kind::start_default:
    case kind::start_writer: {
      // Thread 0 moves the stream to the start after every 20 records it reads, 4 times.
      const int moves = 4;
      move_while_reading(is, t, c.threads, moves, 20, c.what == kind::start_default ? streamposition() : in.writer_first);
      t.expect_move_errors(0);
      t.expect_runs_from_start(moves + 1);
      break;
    }
    case kind::pipe:
    case kind::unseekable:
    case kind::past_end_memory: {
      // Thread 0's moves fail; every record comes once.
      const streamposition past(in.bytes.size() + 100, 0, in.at[k_records].block_status);
      move_while_reading(is, t, c.threads, 3, 10, c.what != kind::past_end_memory ? in.at[2] : past);
      t.expect_move_errors(3);
      t.expect_range(0, 1, k_records);
      break;
    }
    case kind::past_end_file: {
      // After thread 0's move past the end nothing more comes: what came is records 1 to n. The
      // others hold at a third of the file until the move, so that it falls amid the records.
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        if (thread != 0) {
          while (t.read(is, record))
            while (t.total() >= k_records / 3 && !mover_done.load()) std::this_thread::yield();
          return;
        }
        while (t.total() < 20 && t.read(is, record)) {
        }
        t.move(is, streamposition(in.bytes.size() + 100, 0, in.at[k_records].block_status));
        mover_done = true;
        while (t.read(is, record)) {
        }
      });
      t.expect_move_errors(0);
      const int last = int(t.seen(0).size());
      EXPECT_LT(last, k_records);
      t.expect_range(0, 1, last);
      break;
    }
    case kind::skip_past_end: {
      // Thread 0 skips more records than are left while the others read; after its move every
      // thread reads from record 5 on, thread 0 too.
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        if (thread == 0) is.skip(k_records + 100);
        while (t.read(is, record)) {
        }
        met.arrive_and_wait();
        if (thread == 0) t.move(is, in.at[5]);
        met.arrive_and_wait();
        while (t.read(is, record, 1)) {
        }
      });
      t.expect_move_errors(0);
      t.expect_range(1, 5, k_records);
      break;
    }
    case kind::moved_position: {
      // Thread 0 moves to another part of the file and then to the place it reports.
      threads_test::first_reads all(c.threads);
      int last = 0;
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        threads_test::first_read first(all);
        int id = 0;
        while (t.total() < 30 && t.read(is, record, 0, &id)) {
          if (thread == 0) last = id;
          first.arrive();
        }
        first.arrive();
        met.arrive_and_wait();
        if (thread == 0) {
          const streamposition mine = is.getPosition();
          t.move(is, in.at[size_t(k_records / 2)]);
          EXPECT_EQ(mine, is.getPosition());
          t.move(is, is.getPosition());
        }
        met.arrive_and_wait();
        while (t.read(is, record, 1)) {
        }
      });
      t.expect_move_errors(0);
      ASSERT_GT(last, 0);
      t.expect_range(1, last, k_records);
      break;
    }
    case kind::after_end: {
      // Thread 0 stops in the middle of the file until the others have met the end of input,
      // and then meets it too; each thread's place is then tried in turn. The others hold at a
      // third of the file until thread 0 is in the middle.
      std::vector<int> last(size_t(c.threads), 0);
      std::vector<streamposition> place(size_t(c.threads));
      std::atomic<bool> middle{false};
      std::atomic<int> ended{0};
      threads_test::run_threads(c.threads, [&](int thread) {
        VORN record;
        int id = 0;
        int& mine = last[size_t(thread)];
        if (thread == 0) {
          while (mine < k_records / 2 && t.read(is, record, 0, &id)) mine = id;
          middle = true;
          while (ended.load() < c.threads - 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        while (t.read(is, record, 0, &id)) {
          mine = id;
          while (t.total() >= k_records / 3 && !middle.load()) std::this_thread::yield();
        }
        place[size_t(thread)] = is.getPosition();
        ++ended;
      });
      t.expect_range(0, 1, k_records);
      EXPECT_GE(last[0], k_records / 2);
      for (int thread = 0; thread < c.threads; ++thread)
        expect_after_end(in, is, t, 1, last[size_t(thread)], place[size_t(thread)]);
      t.expect_move_errors(0);
      break;
    }
    case kind::forward_in_block:
    case kind::back_in_block:
    case kind::to_other_block: moves(c, is, t); break;
  }
}

std::string case_name(const Case& c) {
  return std::string(name_of(c.what)) + "_" + k_modes[size_t(c.mode)].name + "_" + std::to_string(c.threads) + "_threads";
}

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

class Positions : public testing::TestWithParam<Case> {};

TEST_P(Positions, RecordsAndErrors) {
  const Case& c = GetParam();
  watchdog dog(case_name(c), std::chrono::seconds(120));
  const Input& in = input_of(c.mode);
  std::unique_ptr<fifo> pipe;
  std::unique_ptr<std::istream> src;
  switch (source_of(c.what)) {
    case source::memory: src.reset(new std::istringstream(in.bytes)); break;
    case source::unseekable: src.reset(new unseekable_stream(in.bytes)); break;
    case source::file: src.reset(new std::ifstream(in.path, std::ios::binary)); break;
    case source::pipe:
      pipe.reset(new fifo(in.bytes));
      src.reset(new std::ifstream(pipe->path(), std::ios::binary));
      break;
  }
  cerr_copy printed;
  {
    // Several threads read ahead in chunks that records cross.
    detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, 8192);
    istream is(*src);
    tally t(in.at);
    if (c.threads == 1)
      one_thread(c, is, t);
    else
      several_threads(c, is, t);
    // A pipe is read to its end, so that its writer can finish.
    if (pipe) {
      VORN record;
      while (t.read(is, record, 1)) {
      }
    }
    t.expect_no_read_error();
    t.expect_whole();
    t.expect_at_places();
  }
  EXPECT_EQ(std::string::npos, printed.text().find(k_crc_warning)) << "a CRC-32 warning on records read whole";
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (kind k : {kind::start_default, kind::start_writer, kind::pipe, kind::unseekable, kind::past_end_memory,
                 kind::past_end_file, kind::skip_past_end, kind::moved_position, kind::after_end, kind::forward_in_block,
                 kind::back_in_block, kind::to_other_block})
    for (int mode = 0; mode < k_mode_count; ++mode)
      for (int threads : {1, k_threads}) all.push_back({k, mode, threads});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Moves, Positions, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return case_name(info.param); });

}  // namespace
