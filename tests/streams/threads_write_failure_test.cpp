// A caller's stream buffer that fails once, by throwing or by taking fewer bytes than asked, and
// then works again, under 1, 4 or 8 threads writing through one stream. Some writer is told;
// every record whose write began after that and returned reads back whole; and later writes
// throw. When the failure may have cut what the file holds (compressed data, whose blocks after
// a cut one cannot be read, or a plain record that went in part), every later record or setting
// change by any thread throws the text the first writer was told, and the caller's stream is
// left bad; a plain record that went not at all leaves the others standing, and only the thread
// told fails on. Each case ends by a watchdog. Also run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "stream_support.hpp"
#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using streams_test::expect_error;
using threads_test::watchdog;

namespace {

const std::string k_event_error = "vorn_s::ostream::operator<< error - write error on event output!";

constexpr int k_max_writers = 8;
constexpr int k_variants = 16;  // records built per writer, taken in turn
constexpr size_t k_payload = 8000;

// Enough that bzip2, which writes a block once a thread has taken in 900,000 bytes, writes at
// least four blocks while the records are written, also from one thread.
int records_per_writer(int writers) { return std::max(130, 560 / writers); }

// Runs of one letter: they compress well, and fast.
std::string payload(int writer, int variant) {
  std::string text(k_payload, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (size_t(writer * 7 + variant) + i / 37) % 26);
  return text;
}

// The records of every writer, built once: record seq of writer w is variant seq % k_variants,
// numbered seq.
struct Inputs {
  std::unique_ptr<VORN> records[k_max_writers][k_variants];
  std::string payloads[k_max_writers][k_variants];

  Inputs() {
    for (int w = 0; w < k_max_writers; ++w)
      for (int v = 0; v < k_variants; ++v) {
        payloads[w][v] = payload(w, v);
        records[w][v].reset(new VORN());
        PhysicsEvent& e = *records[w][v]->addPhysicsEvents(1).begin();
        e.setEventNo(w);
        e.addDataVersionStrings(1).begin()->setText(payloads[w][v]);
      }
  }
  VORN& record(int writer, int seq) {
    VORN& r = *records[writer][seq % k_variants];
    r.getPhysicsEvent(0).setRunNo(seq);
    return r;
  }
  bool is_whole(VORN& r) const {
    if (r.getPhysicsEvents().size() != 1) return false;
    PhysicsEvent& e = r.getPhysicsEvent(0);
    const int w = e.getEventNo(), seq = e.getRunNo();
    return w >= 0 && w < k_max_writers && seq >= 0 && e.getDataVersionStrings().size() == 1 &&
           e.getDataVersionString(0).getText() == payloads[w][seq % k_variants];
  }
};

Inputs& inputs() {
  static Inputs* i = new Inputs();
  return *i;
}

threads_test::pool& writers() {
  static threads_test::pool* p = new threads_test::pool(k_max_writers);  // its threads wait on it to the end
  return *p;
}

enum class Failure { throws, takes_less };

// Keeps what it is given, but the put armed fails once: it throws, taking nothing, or takes half
// of the bytes. Used under the stream's lock only.
class flaky_buffer : public std::streambuf {
 public:
  std::string data;
  void arm(Failure how, int put) {
    m_how = how;
    m_left = put;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (m_left > 0 && --m_left == 0) {
      if (m_how == Failure::throws) throw std::runtime_error("the device failed");
      n /= 2;
    }
    data.append(s, size_t(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (off == 0 && dir == std::ios_base::cur) return pos_type(off_type(data.size()));
    return pos_type(off_type(-1));
  }

 private:
  Failure m_how = Failure::throws;
  int m_left = 0;
};

struct Case {
  Failure how;
  int put;  // counted from the first put after the settings
  int compression;
  bool crc;
  int writers;
};

std::string case_name(const Case& c) {
  const char* mode = c.compression == k_z_compression ? "zlib" : c.compression == k_bz2_compression ? "bzip2" : "plain";
  return std::string(c.how == Failure::throws ? "throws" : "takes_less") + "_at_put_" + std::to_string(c.put) + "_" +
         mode + (c.crc ? "_crc" : "") + "_" + std::to_string(c.writers) + "_writers";
}

// What the writers saw.
struct Outcome {
  std::mutex m;
  std::vector<std::string> told;                  // the text of every write that threw
  std::vector<std::pair<int, int>> must_be_read;  // (writer, seq): began after a writer was told, returned
  std::vector<std::string> problems;
};

void run_case(const Case& c) {
  Inputs& in = inputs();
  const bool lost = c.compression != k_no_compression || c.how == Failure::takes_less;
  const int per_writer = records_per_writer(c.writers);
  flaky_buffer buffer;
  std::ostream caller(&buffer);
  Outcome out;
  std::atomic<bool> told{false};
  {
    ostream os(caller);
    os.setCompression(c.compression);
    if (c.crc) os.setIntegrityChecks(k_crc32_integrity);
    buffer.arm(c.how, c.put);
    writers().run(c.writers, [&](int w) {
      std::string mine;  // what this writer was told first
      std::vector<std::pair<int, int>> returned;
      std::vector<std::string> problems, texts;
      for (int seq = 0; seq < per_writer; ++seq) {
        const bool after = told.load();
        try {
          os << in.record(w, seq);
          if (after) returned.push_back({w, seq});
          if (!mine.empty()) problems.push_back("a write returned after its writer was told");
          else if (after && lost) problems.push_back("a write returned after another writer was told");
        } catch (const std::exception& e) {
          texts.push_back(e.what());
          if (mine.empty()) mine = e.what();
          told.store(true);
        }
      }
      std::lock_guard<std::mutex> lock(out.m);
      out.told.insert(out.told.end(), texts.begin(), texts.end());
      out.must_be_read.insert(out.must_be_read.end(), returned.begin(), returned.end());
      out.problems.insert(out.problems.end(), problems.begin(), problems.end());
    });
    ASSERT_FALSE(out.told.empty()) << "no writer was told";
    for (const std::string& text : out.told) EXPECT_EQ(k_event_error, text);
    for (const std::string& p : out.problems) ADD_FAILURE() << p;
    if (lost) {
      // Any thread, this one too, which wrote nothing since the settings.
      expect_error([&] { os << in.record(0, per_writer); }, k_event_error);
      expect_error([&] { os.setCompression(c.compression); }, k_event_error);
      expect_error([&] { os.setIntegrityChecks(c.crc ? k_no_integrity : k_crc32_integrity); }, k_event_error);
    }
  }
  if (lost) {
    EXPECT_TRUE(caller.bad());
  }

  // One reader, up to the end or the first error: what it gives is whole, once, and holds every
  // record that must be there.
  std::set<std::pair<int, int>> read;
  bool damaged = false;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    std::istringstream file(buffer.data);
    istream is(file);
    VORN record;
    while (is >> record) {
      if (!in.is_whole(record)) {
        damaged = true;
        break;
      }
      const PhysicsEvent& e = record.getPhysicsEvent(0);
      if (!read.insert({e.getEventNo(), e.getRunNo()}).second) ADD_FAILURE() << "a record read back twice";
    }
  } catch (const std::exception&) {
    // the data after the lost block
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // The remnant of the cut block can decode; with CRC-32s the reader flags it, as it does any
  // record whose check fails, and still delivers it.
  if (damaged && !(c.crc && warnings.find("WARNING: crc data integrity check failed") != std::string::npos))
    ADD_FAILURE() << "a record read back is not whole";
  int missing = 0;
  for (const auto& id : out.must_be_read) missing += read.count(id) == 0;
  EXPECT_EQ(0, missing) << "of " << out.must_be_read.size() << " records written after a writer was told";
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (Failure how : {Failure::throws, Failure::takes_less})
    // The first put: a plain record, or a block's length field; the eighth: the eighth record, or
    // the fourth block's data.
    for (int put : {1, 8})
      for (int compression : {k_no_compression, k_z_compression, k_bz2_compression})
        for (bool crc : {false, true})
          for (int n : {1, 4, 8}) all.push_back({how, put, compression, crc, n});
  return all;
}

class WriteFailure : public testing::TestWithParam<Case> {};

TEST_P(WriteFailure, EveryWriterHearsOfIt) {
  watchdog dog(case_name(GetParam()), std::chrono::seconds(120));
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Buffers, WriteFailure, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return case_name(info.param); });

// A setting change first finishes every thread's compressed data: a failure there fails the
// stream as one in a record does, with the change's text.
TEST(WriteFailureInASettingChange, EveryWriterHearsOfIt) {
  watchdog dog("WriteFailureInASettingChange", std::chrono::seconds(120));
  const std::string token_error = "vorn_s::ostream::setIntegrityChecks error - write error on token output!";
  Inputs& in = inputs();
  for (int compression : {k_z_compression, k_bz2_compression}) {
    SCOPED_TRACE(compression);
    flaky_buffer buffer;
    std::ostream caller(&buffer);
    {
      ostream os(caller);
      os.setCompression(compression);
      // Fewer bytes than a block takes in: each writer's records wait in its compressor.
      writers().run(4, [&](int w) {
        for (int seq = 0; seq < 3; ++seq) os << in.record(w, seq);
      });
      buffer.arm(Failure::takes_less, 1);
      expect_error([&] { os.setIntegrityChecks(k_crc32_integrity); }, token_error);
      std::atomic<int> told{0};
      writers().run(4, [&](int w) {
        try {
          os << in.record(w, 3);
        } catch (const std::runtime_error& e) {
          told += token_error == e.what();
        }
      });
      EXPECT_EQ(4, told.load());
      expect_error([&] { os.setCompression(k_no_compression); }, token_error);
    }
    EXPECT_TRUE(caller.bad());
  }
}

}  // namespace
