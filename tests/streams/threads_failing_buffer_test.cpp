// Input that fails, is cut or is damaged, in every mode, read by one thread and by several: the
// caller's buffer fails (it throws as a file buffer does on a device error, from its refill or
// from a read it serves itself, or its read comes short) at a record's frame, inside one, or
// anywhere; a block's length word has one bit changed; the file is cut. Every record that lies
// whole before the place comes once and whole, then every thread hears the same error, also when
// it reads once more, and none sees a clean end unless the data ends there. A failure stays the
// stream's until it is moved, and a buffer that failed once reads on from the place moved to.
// Each case ends by a watchdog instead of hanging the suite. Also run under ThreadSanitizer
// (label "threads").
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ios>
#include <istream>
#include <map>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

using namespace vorn_s;
using threads_test::change;

namespace {

constexpr int k_records = 1200;

const std::string k_event_input = "vorn_s::istream::operator>> error - read error on event input!";
const std::string k_mid_record = "vorn_s::istream::operator>> error - read error in mid-record!";
const std::string k_corrupt = "vorn_s::istream::operator>> error - compressed input is corrupt, decompression failed!";

// A seekable buffer over a string that fails once, when a read reaches byte `at`, after handing
// out every byte before it, and afterwards reads on from that byte as if nothing had happened.
// Its reads go through a get area refilled a window at a time, as a file buffer's do, and the
// refill throws as std::filebuf's does on a device error; or it serves multi-byte reads itself
// and throws from there, having copied the bytes before `at`; or the refill at `at` reports the
// end of the data.
class failing_buf : public std::streambuf {
 public:
  enum class failure { underflow_throws, xsgetn_throws, short_read };
  failing_buf(const std::string& s, size_t at, failure kind) : m_s(s), m_at(at), m_kind(kind) {
    char* b = &m_s[0];
    setg(b, b, b);
  }
  bool failed() const { return m_failed; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t pos = here();
    if (pos == m_at && !m_failed) {
      m_failed = true;
      if (m_kind != failure::short_read) throw device_error();
      return traits_type::eof();
    }
    if (pos >= m_s.size()) return traits_type::eof();
    size_t end = std::min(pos + k_window, m_s.size());
    if (!m_failed && pos < m_at) end = std::min(end, m_at);
    char* b = &m_s[0];
    setg(b, b + pos, b + end);
    return traits_type::to_int_type(*gptr());
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    if (m_kind != failure::xsgetn_throws) return std::streambuf::xsgetn(s, n);
    const std::streamsize held = std::min<std::streamsize>(n, egptr() - gptr());
    std::memcpy(s, gptr(), size_t(held));
    size_t pos = here() + size_t(held);
    size_t want = size_t(n - held);
    const bool fails = !m_failed && want > 0 && pos + want > m_at;
    if (fails) want = m_at - pos;
    want = std::min(want, m_s.size() - std::min(pos, m_s.size()));
    std::memcpy(s + held, m_s.data() + pos, want);
    pos += want;
    char* b = &m_s[0];
    setg(b, b + pos, b + pos);
    if (fails) {
      m_failed = true;
      throw device_error();
    }
    return held + std::streamsize(want);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? off_type(here()) : off_type(m_s.size());
    return seekpos(pos_type(base + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    const off_type to = off_type(pos);
    if (to < 0 || to > off_type(m_s.size())) return pos_type(off_type(-1));
    char* b = &m_s[0];
    setg(b, b + to, b + to);
    return pos;
  }

 private:
  static std::ios_base::failure device_error() {
    return std::ios_base::failure("basic_filebuf::underflow error reading the file",
                                  std::error_code(EIO, std::generic_category()));
  }
  size_t here() const { return size_t(gptr() - eback()); }

  static constexpr size_t k_window = 4096;
  std::string m_s;
  const size_t m_at;
  const failure m_kind;
  bool m_failed = false;
};

struct Mode {
  const char* name;
  std::vector<change> changes;
  // Incompressible bytes per record, so that compressed stretches are about as long as plain
  // ones; bzip2 ends a stream only after 900 KB of records, and three come before the middle.
  size_t big;
};

const Mode k_modes[] = {
    {"plain", {}, 150},
    {"plain_crc", {{1, k_no_compression, k_crc32_integrity}}, 150},
    {"zlib", {{1, k_z_compression, k_no_integrity}}, 150},
    {"zlib_crc", {{1, k_z_compression, k_crc32_integrity}}, 150},
    {"bzip2", {{1, k_bz2_compression, k_no_integrity}}, 2000},
    {"bzip2_crc", {{1, k_bz2_compression, k_crc32_integrity}}, 2000},
    // Record 600, in the middle, begins in the bzip2 stretch.
    {"mixed",
     {{k_records / 5, k_z_compression, k_no_integrity},
      {2 * k_records / 5, k_bz2_compression, k_crc32_integrity},
      {3 * k_records / 5, k_no_compression, k_crc32_integrity},
      {4 * k_records / 5, k_z_compression, k_no_integrity}},
     150},
};
constexpr size_t k_mode_count = sizeof k_modes / sizeof k_modes[0];

size_t index_of(const Mode& mode) { return size_t(&mode - k_modes); }

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

// The file of a mode and the places the cases use.
struct Input {
  std::string file;
  std::vector<streamposition> at;  // of record i + 1, as one thread reads it
  size_t middle = 0;               // halfway through the bytes after the header: inside a record
  size_t frame = 0;                // where record 600's item or block begins
  size_t random = 0;               // anywhere in the data
};

const Input& input_of(const Mode& mode) {
  static Input inputs[k_mode_count];
  Input& input = inputs[index_of(mode)];
  if (!input.file.empty()) return input;
  input.file = threads_test::input_made_once(std::string("failing_buffer_") + mode.name, [&] {
    return threads_test::write_records(k_records, mode.changes, mode.big);
  });
  std::istringstream in(input.file);
  istream is(in);
  VORN record;
  while (is >> record) input.at.push_back(is.getPosition());
  const size_t header = VORN::DocumentString().size();
  input.middle = header + (input.file.size() - header) / 2;
  input.frame = size_t(input.at[k_records / 2 - 1].block_start);
  std::mt19937_64 rng(0x5eed + index_of(mode));
  input.random = header + 1 + size_t(rng() % (input.file.size() - header - 2));
  return input;
}

// The records whose item or block begins before `place`: those a clean end there gives.
int records_before(const Input& input, size_t place) {
  return int(std::count_if(input.at.begin(), input.at.end(), [&](const streamposition& p) { return p.block_start < place; }));
}

// Whether `place` is a block's length field: compressed records begin in that block.
bool is_block(const Input& input, size_t place) {
  for (const streamposition& p : input.at)
    if (p.block_start == place) return (p.block_status & k_bits_compression) != 0;
  return false;
}

// Thread IDs are never given back: the cases share these threads.
threads_test::pool& workers() {
  static threads_test::pool p(8);
  return p;
}

using Outcome = threads_test::reading_outcome;

// Read with `threads` threads, as threads_test::read_to_end reads, in chunks of `chunk` bytes
// when the stream reads ahead (0: the stream's own size).
Outcome read_with(std::istream& in, int threads, size_t big, int64_t chunk = 0) {
  detail::switch_scope<std::int64_t> chunks(detail::stream_switches::read_ahead_chunk, chunk);
  istream is(in);
  return threads_test::read_to_end(is, workers(), threads, big);
}

// What one thread reads from the file cut at `place`: the records that lie whole before it, and
// the error that ends them, if any.
const Outcome& cut_reading(const Mode& mode, size_t place) {
  static std::map<std::pair<size_t, size_t>, Outcome> outcomes;
  const auto key = std::make_pair(index_of(mode), place);
  auto found = outcomes.find(key);
  if (found != outcomes.end()) return found->second;
  const Input& input = input_of(mode);
  std::istringstream cut(input.file.substr(0, place));
  return outcomes[key] = read_with(cut, 1, mode.big);
}

enum class Place { middle, frame, first_word, random };
enum class Flip { shorter, longer, past_the_end, past_the_limit };

struct Kind {
  enum { buffer_fails, cut, flip } what;
  failing_buf::failure how;  // buffer_fails
  Place place;               // buffer_fails, cut
  Flip bit;                  // flip: of the length word of the block at Place::frame
};

size_t place_of(const Input& input, Place place) {
  switch (place) {
    case Place::middle: return input.middle;
    case Place::frame: return input.frame;
    case Place::first_word: return input.frame + 2;
    case Place::random: return input.random;
  }
  return 0;
}

const char* place_name(Place p) {
  return p == Place::middle ? "middle" : p == Place::frame ? "frame" : p == Place::first_word ? "first_word" : "random";
}

const char* flip_name(Flip f) {
  return f == Flip::shorter ? "shorter" : f == Flip::longer ? "longer" : f == Flip::past_the_end ? "past_the_end"
                                                                                                  : "past_the_limit";
}

const char* how_name(failing_buf::failure how) {
  return how == failing_buf::failure::underflow_throws ? "underflow_throws"
         : how == failing_buf::failure::xsgetn_throws  ? "xsgetn_throws"
                                                       : "short_read";
}

std::string kind_name(const Kind& k) {
  if (k.what == Kind::buffer_fails) return std::string(how_name(k.how)) + "_" + place_name(k.place);
  if (k.what == Kind::cut) return std::string("cut_") + place_name(k.place);
  return std::string("length_") + flip_name(k.bit);
}

// The length word of the block at `pos` with one bit changed as `bit` says.
uint32_t flipped(const std::string& file, size_t pos, Flip bit) {
  const uint32_t length = be32(file, pos);
  switch (bit) {
    case Flip::shorter: return length & (length - 1);
    case Flip::longer: return length | (~length & (length + 1));
    case Flip::past_the_end: return length | (uint32_t(1) << 23);
    case Flip::past_the_limit: return length | (uint32_t(1) << 24);
  }
  return length;
}

struct Case {
  const Mode* mode;
  Kind kind;
  int threads;
  int64_t chunk;  // of the read-ahead, 0 for the stream's own
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.mode->name << " " << kind_name(c.kind) << ", " << c.threads << " threads" << (c.chunk ? ", 64 KiB chunks" : "");
}

bool has_blocks(const Mode& mode) {
  return std::any_of(mode.changes.begin(), mode.changes.end(), [](const change& c) { return c.compression != k_no_compression; });
}

std::vector<Case> cases() {
  using F = failing_buf::failure;
  std::vector<Kind> kinds;
  for (const F how : {F::underflow_throws, F::xsgetn_throws, F::short_read})
    for (const Place place : {Place::middle, Place::frame, Place::random})
      if (how != F::short_read || place != Place::frame) kinds.push_back({Kind::buffer_fails, how, place, Flip::shorter});
  for (const Place place : {Place::middle, Place::frame, Place::first_word})
    kinds.push_back({Kind::cut, F::short_read, place, Flip::shorter});
  for (const Flip bit : {Flip::shorter, Flip::longer, Flip::past_the_end, Flip::past_the_limit})
    kinds.push_back({Kind::flip, F::short_read, Place::frame, bit});
  std::vector<Case> all;
  for (const Mode& mode : k_modes)
    for (const Kind& kind : kinds) {
      if (kind.what == Kind::flip && !has_blocks(mode)) continue;
      for (const int threads : {1, 2, 4, 8})
        for (const int64_t chunk : {int64_t(0), int64_t(64) << 10}) {
          // More threads and small chunks for a failure in the middle of a record.
          const bool middle = kind.what == Kind::buffer_fails && kind.place == Place::middle && kind.how != F::xsgetn_throws;
          if ((threads == 2 || threads == 8 || chunk > 0) && !middle) continue;
          if (threads > 1 || chunk == 0) all.push_back({&mode, kind, threads, chunk});
        }
    }
  return all;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(c.mode->name) + "_" + kind_name(c.kind) + "_" + std::to_string(c.threads) + "_threads" +
         (c.chunk ? "_small_chunks" : "");
}

class FailingInput : public testing::TestWithParam<Case> {};

void expect_every_thread_fails(const Outcome& o, int threads, const std::string& text) {
  EXPECT_EQ(size_t(threads), o.errors.size()) << "threads that heard of it";
  EXPECT_EQ(size_t(threads), o.errors.count(text)) << "threads that heard " << text;
  EXPECT_EQ(o.errors, o.again) << "what the threads heard when they read once more";
  EXPECT_EQ(0, o.after);
}

// Every record that lies whole before the place comes once and whole, in file order for each
// thread; then every thread gets the error, and again when it reads once more.
TEST_P(FailingInput, RecordsBeforeThePlaceThenEveryThreadFails) {
  const Case& c = GetParam();
  const Input& input = input_of(*c.mode);
  ASSERT_EQ(size_t(k_records), input.at.size());
  threads_test::watchdog dog(testing::PrintToString(c), std::chrono::seconds(60));
  const Kind& k = c.kind;

  if (k.what == Kind::flip) {
    const size_t pos = input.frame;
    ASSERT_TRUE(is_block(input, pos));
    const uint32_t length = be32(input.file, pos), changed = flipped(input.file, pos, k.bit);
    ASSERT_EQ(1, __builtin_popcount(length ^ changed));
    ASSERT_LE(pos + 4 + length, input.file.size());
    if (k.bit == Flip::past_the_end) {
      ASSERT_GT(pos + 4 + changed, input.file.size());
      ASSERT_LT(changed, uint32_t(1) << 24);
    }
    std::string file = input.file;
    for (int i = 0; i < 4; ++i) file[pos + size_t(i)] = char(changed >> (24 - 8 * i));
    std::istringstream in(file);
    const Outcome o = read_with(in, c.threads, c.mode->big);
    EXPECT_EQ(0, o.broken);
    EXPECT_FALSE(o.out_of_order);
    // A prefix of the records, once each, holding every record of the blocks before the damaged
    // one, but not all of them.
    for (size_t i = 0; i < o.seqs.size(); ++i) ASSERT_EQ(int(i) + 1, o.seqs[i]) << "not a prefix of the records";
    EXPECT_GE(int(o.seqs.size()), records_before(input, pos) - 1);
    EXPECT_LT(int(o.seqs.size()), k_records);
    ASSERT_FALSE(o.errors.empty()) << "a clean end";
    const std::string text = *o.errors.begin();
    if (k.bit == Flip::past_the_end) EXPECT_EQ(k_mid_record, text);
    else EXPECT_TRUE(text == k_corrupt || text == k_mid_record) << text;
    expect_every_thread_fails(o, c.threads, text);
    return;
  }

  const size_t place = place_of(input, k.place);
  const Outcome& cut = cut_reading(*c.mode, place);
  // The places are what they are named after: a clean end at a record's frame and inside its
  // first word, the error in the middle of a record.
  if (k.place == Place::frame || k.place == Place::first_word) {
    std::vector<int> before(size_t(records_before(input, input.frame)));
    for (size_t i = 0; i < before.size(); ++i) before[i] = int(i) + 1;
    ASSERT_GT(before.size(), 100u);
    EXPECT_EQ(before, cut.seqs);
    EXPECT_TRUE(cut.errors.empty()) << *cut.errors.begin();
  }
  if (k.place == Place::middle) {
    ASSERT_GT(cut.seqs.size(), 100u);
    ASSERT_LT(cut.seqs.size(), size_t(k_records - 100));
    ASSERT_EQ(1u, cut.errors.count(k_mid_record));
  }

  Outcome o;
  std::string text = cut.errors.empty() ? std::string() : *cut.errors.begin();
  if (k.what == Kind::cut) {
    std::istringstream in(input.file.substr(0, place));
    o = read_with(in, c.threads, c.mode->big, c.chunk);
  } else {
    failing_buf sb(input.file, place, k.how);
    std::istream in(&sb);
    o = read_with(in, c.threads, c.mode->big, c.chunk);
    EXPECT_TRUE(sb.failed());
    // A buffer that fails is an error wherever it fails; where the data would simply stop
    // inside a record, it keeps that error.
    if (k.how != failing_buf::failure::short_read && text.empty()) text = k_event_input;
  }
  EXPECT_EQ(0, o.broken);
  EXPECT_FALSE(o.out_of_order);
  EXPECT_EQ(cut.seqs, o.seqs);
  if (text.empty()) {
    EXPECT_TRUE(o.errors.empty()) << *o.errors.begin();
    EXPECT_TRUE(o.again.empty()) << *o.again.begin();
    EXPECT_EQ(0, o.after);
  } else {
    expect_every_thread_fails(o, c.threads, text);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingInput, testing::ValuesIn(cases()), case_name);


struct Rewind {
  const Mode* mode;
  failing_buf::failure how;
  Place place;
  int readers;  // besides the thread that reads only after the failure
};

void PrintTo(const Rewind& c, std::ostream* os) {
  *os << c.mode->name << " " << how_name(c.how) << " at " << place_name(c.place) << ", " << c.readers + 1 << " threads";
}

std::vector<Rewind> rewinds() {
  std::vector<Rewind> all;
  for (const Mode& mode : k_modes)
    for (const failing_buf::failure how : {failing_buf::failure::underflow_throws, failing_buf::failure::xsgetn_throws})
      for (const Place place : {Place::middle, Place::frame})
        for (const int readers : {1, 3}) all.push_back({&mode, how, place, readers});
  return all;
}

std::string rewind_name(const testing::TestParamInfo<Rewind>& info) {
  const Rewind& c = info.param;
  return std::string(c.mode->name) + "_" + how_name(c.how) + "_" + place_name(c.place) + "_" +
         std::to_string(c.readers + 1) + "_threads";
}

class FailureOfTheStream : public testing::TestWithParam<Rewind> {};

// A failure is the stream's until it is moved: the threads that met it, each of them again, and
// a thread that reads for the first time only afterwards all get its error. Then one thread
// moves the stream back to a record read before the failure, and the threads read on from there
// to the end of the file, over the place where the buffer failed once.
TEST_P(FailureOfTheStream, UntilTheStreamIsMovedBack) {
  const Rewind& c = GetParam();
  const Input& input = input_of(*c.mode);
  ASSERT_EQ(size_t(k_records), input.at.size());
  const size_t place = place_of(input, c.place);
  const Outcome& cut = cut_reading(*c.mode, place);
  const std::string text = cut.errors.empty() ? k_event_input : *cut.errors.begin();
  threads_test::watchdog dog(testing::PrintToString(c), std::chrono::seconds(60));

  failing_buf sb(input.file, place, c.how);
  std::istream in(&sb);
  istream is(in);
  const int threads = c.readers + 1, late = c.readers;
  // What each thread's reads gave, phase by phase: its records, and how each phase ended
  // ("end" for a clean end).
  struct Seen {
    std::map<int, streamposition> first;
    std::string first_end, again, last_end;
    std::vector<int> last;
    int broken = 0;
  };
  std::vector<Seen> seen{size_t(threads)};
  streamposition back;
  int back_seq = 0;
  std::string moved;
  threads_test::barrier step(threads);
  threads_test::first_reads primed(c.readers);
  auto read = [&](VORN& record, std::string& end) {
    try {
      if (is >> record) return true;
      end = "end";
    } catch (const std::exception& e) {
      end = e.what();
    }
    return false;
  };
  workers().run(threads, [&](int t) {
    Seen& mine = seen[size_t(t)];
    VORN record;
    if (t != late) {
      threads_test::first_read arrival(primed);
      for (;;) {
        const bool got = read(record, mine.first_end);
        arrival.arrive();
        if (!got) break;
        if (!threads_test::is_whole(record, c.mode->big)) ++mine.broken;
        mine.first[record.getPhysicsEvent(0).getRunNo()] = is.getPosition();
      }
    }
    step.arrive_and_wait();
    if (read(record, mine.again)) mine.again = "record " + std::to_string(record.getPhysicsEvent(0).getRunNo());
    step.arrive_and_wait();
    if (t == 0 && !mine.first.empty()) {
      // A record of the middle of those it read.
      auto it = mine.first.begin();
      std::advance(it, mine.first.size() / 2);
      back_seq = it->first;
      back = it->second;
      try {
        is.setPosition(back);
      } catch (const std::exception& e) {
        moved = e.what();
      }
    }
    step.arrive_and_wait();
    while (read(record, mine.last_end)) {
      if (!threads_test::is_whole(record, c.mode->big)) ++mine.broken;
      mine.last.push_back(record.getPhysicsEvent(0).getRunNo());
    }
  });

  std::vector<int> before, after;
  for (int t = 0; t < threads; ++t) {
    const Seen& s = seen[size_t(t)];
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(0, s.broken);
    for (const auto& r : s.first) before.push_back(r.first);
    after.insert(after.end(), s.last.begin(), s.last.end());
    EXPECT_TRUE(std::is_sorted(s.last.begin(), s.last.end()));
    if (t != late) {
      EXPECT_EQ(text, s.first_end);
    }
    EXPECT_EQ(text, s.again) << (t == late ? "a thread that reads only after the failure" : "the same thread again");
    EXPECT_EQ("end", s.last_end) << "after the move back";
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(cut.seqs, before);
  ASSERT_GT(back_seq, 0);
  EXPECT_EQ("", moved);
  std::vector<int> rest;
  for (int seq = back_seq; seq <= k_records; ++seq) rest.push_back(seq);
  EXPECT_EQ(rest, after) << "from record " << back_seq << " on";
}

INSTANTIATE_TEST_SUITE_P(Modes, FailureOfTheStream, testing::ValuesIn(rewinds()), rewind_name);

}  // namespace
