// A caller's stream buffer that fails once, halfway through the data, and then goes on working:
// it throws (a device error, a decoding filter over the file), or its read comes short. Whether
// one thread or several read, every record that lies whole before the failure comes once and
// whole, the error reaches the readers, and nothing after it is delivered. Each case ends by a
// watchdog instead of hanging the suite. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "thread_support.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

using namespace vorn_s;
using threads_test::change;

namespace {

constexpr int k_records = 1200;

// A seekable buffer over a string, refilled a window at a time as a file buffer refills from its
// device, which fails once when a refill reaches byte `at`: it throws, or reports the end of the
// data; afterwards it reads on from that byte as if nothing had happened.
class failing_buf : public std::streambuf {
 public:
  enum class failure { throws, short_read };
  failing_buf(const std::string& s, size_t at, failure kind) : m_s(s), m_at(at), m_kind(kind) {
    char* b = &m_s[0];
    setg(b, b, b);
  }
  bool failed() const { return m_failed; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t pos = size_t(egptr() - eback());
    if (pos == m_at && !m_failed) {
      m_failed = true;
      if (m_kind == failure::throws) throw std::runtime_error("device error");
      return traits_type::eof();
    }
    if (pos >= m_s.size()) return traits_type::eof();
    size_t end = std::min(pos + k_window, m_s.size());
    if (!m_failed && pos < m_at) end = std::min(end, m_at);
    char* b = &m_s[0];
    setg(b, b + pos, b + end);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : off_type(m_s.size());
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
    {"mixed",
     {{k_records / 5, k_z_compression, k_no_integrity},
      {2 * k_records / 5, k_bz2_compression, k_crc32_integrity},
      {3 * k_records / 5, k_no_compression, k_crc32_integrity},
      {4 * k_records / 5, k_z_compression, k_no_integrity}},
     150},
};

// The file of a mode, and where its buffer fails: halfway through the bytes after the header.
struct Input {
  std::string file;
  size_t fails_at = 0;
};

const Input& input_of(const Mode& mode) {
  static Input inputs[sizeof k_modes / sizeof k_modes[0]];
  Input& input = inputs[&mode - k_modes];
  if (!input.file.empty()) return input;
  input.file = threads_test::input_made_once(std::string("failing_buffer_") + mode.name, [&] {
    return threads_test::write_records(k_records, mode.changes, mode.big);
  });
  const size_t header = VORN::DocumentString().size();
  input.fails_at = header + (input.file.size() - header) / 2;
  return input;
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
  istream is(in);
  if (chunk > 0) detail::reading_paths::read_ahead_chunk(is, chunk);
  return threads_test::read_to_end(is, workers(), threads, big);
}

// What one thread reads from the file cut where the buffer fails: the records that lie whole
// before that place, and the error that ends them.
const Outcome& cut_reading(const Mode& mode) {
  static Outcome outcomes[sizeof k_modes / sizeof k_modes[0]];
  static bool done[sizeof k_modes / sizeof k_modes[0]] = {};
  const size_t i = size_t(&mode - k_modes);
  if (!done[i]) {
    const Input& input = input_of(mode);
    std::istringstream cut(input.file.substr(0, input.fails_at));
    outcomes[i] = read_with(cut, 1, mode.big);
    done[i] = true;
  }
  return outcomes[i];
}

struct Case {
  const Mode* mode;
  failing_buf::failure kind;
  int threads;
  int64_t chunk;  // of the read-ahead, 0 for the stream's own
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.mode->name << (c.kind == failing_buf::failure::throws ? " throws" : " short read") << ", " << c.threads
      << " threads" << (c.chunk ? ", 64 KiB chunks" : "");
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Mode& mode : k_modes)
    for (const failing_buf::failure kind : {failing_buf::failure::throws, failing_buf::failure::short_read})
      for (const int threads : {1, 2, 4, 8})
        for (const int64_t chunk : {int64_t(0), int64_t(64) << 10})
          if (threads > 1 || chunk == 0) all.push_back({&mode, kind, threads, chunk});
  return all;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(c.mode->name) + (c.kind == failing_buf::failure::throws ? "_throws_" : "_short_") +
         std::to_string(c.threads) + "_threads" + (c.chunk ? "_small_chunks" : "");
}

class FailingBuffer : public testing::TestWithParam<Case> {};

// Every record that lies whole before the failure comes once and whole, in file order for each
// thread, then the error of a file cut there; nothing after it, also when read once more.
TEST_P(FailingBuffer, RecordsBeforeTheFailureThenTheError) {
  const Case& c = GetParam();
  const Input& input = input_of(*c.mode);
  const Outcome& cut = cut_reading(*c.mode);
  // The failure lies among the records, inside one.
  ASSERT_GT(cut.seqs.size(), 100u);
  ASSERT_LT(cut.seqs.size(), size_t(k_records - 100));
  ASSERT_EQ(1u, cut.errors.size());

  threads_test::watchdog dog(testing::PrintToString(c), std::chrono::seconds(60));
  failing_buf sb(input.file, input.fails_at, c.kind);
  std::istream in(&sb);
  const Outcome o = read_with(in, c.threads, c.mode->big, c.chunk);
  EXPECT_TRUE(sb.failed());
  EXPECT_EQ(0, o.broken);
  EXPECT_FALSE(o.out_of_order);
  EXPECT_EQ(cut.seqs, o.seqs);
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(*cut.errors.begin(), *o.errors.begin());
  EXPECT_EQ(*cut.errors.begin(), *o.errors.rbegin());
  EXPECT_EQ(0, o.after);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingBuffer, testing::ValuesIn(cases()), case_name);

}  // namespace
