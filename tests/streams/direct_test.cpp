// The two readers of a record: the direct one, taken when the file's codon tree is the compiled
// one, and the sequencer, which every other header takes. For the same bytes both must give the
// same records and fail with the same texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream_support.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"
#include "vorn_s_testkit.hpp"

using namespace vorn_s;
using namespace streams_test;

namespace {

// What a reader made of a file: each record read, re-encoded, and the text of the error that
// ended the reading, if any; and the records each reader decoded, those that failed included.
struct Reading {
  std::vector<std::string> records;
  std::string error;
  uint64_t direct = 0;
  uint64_t general = 0;
};

// Reads through `stream` to its end, by the sequencer alone when `general`.
void read_through(istream& stream, bool general, Reading& r) {
  detail::switch_scope<bool> readers(detail::stream_switches::general_reading, general);
  detail::counting_scope counting;
  try {
    VORN record;
    while (stream >> record) r.records.push_back(serialised(record));
  } catch (const std::runtime_error& e) {
    r.error = e.what();
  }
  r.direct = counting.since(detail::stream_count::direct_records);
  r.general = counting.since(detail::stream_count::general_records);
}

Reading read_all(const std::string& file, bool general) {
  Reading r;
  try {
    std::istringstream in(file);
    istream is(in);
    read_through(is, general, r);
  } catch (const std::runtime_error& e) {
    r.error = e.what();
  }
  return r;
}

// Reads the file both ways and checks that they agree; returns the direct reading.
Reading read_both(const std::string& file) {
  const Reading direct = read_all(file, false);
  const Reading general = read_all(file, true);
  EXPECT_EQ(0u, general.direct);
  EXPECT_GE(general.general, general.records.size());
  EXPECT_EQ(general.error, direct.error);
  EXPECT_EQ(general.records.size(), direct.records.size());
  if (general.records != direct.records) ADD_FAILURE() << "the records differ";
  return direct;
}

void populated(VORN& record, uint64_t seed, bool plain = false, int most = 3) {
  testkit::Values values(seed, plain);
  testkit::populate(record, values, most);
}

class DirectReaderModes : public testing::TestWithParam<Mode> {};

// Records of every element class, with values of every kind (NaNs, extreme integers, strings
// with zero bytes), an empty record between them.
TEST_P(DirectReaderModes, EveryClassReadsAlikeBothWays) {
  const Mode mode = GetParam();
  std::ostringstream out;
  std::vector<std::string> written;
  {
    ostream os(out);
    os.setCompression(mode.compression);
    os.setIntegrityChecks(mode.integrity);
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      VORN record;
      if (seed != 3) populated(record, seed, seed == 4);
      written.push_back(serialised(record));
      os << record;
    }
  }
  const Reading r = read_both(out.str());
  EXPECT_EQ(written.size(), r.direct);
  EXPECT_EQ(0u, r.general);
  EXPECT_EQ("", r.error);
  EXPECT_EQ(written, r.records);
}

INSTANTIATE_TEST_SUITE_P(, DirectReaderModes, testing::ValuesIn(k_modes), mode_name);

// The direct path is taken for the tree, not for the text: a root tag with other attributes maps
// alike, while a header with one more child or another indentation does not.
TEST(DirectReader, TakenOnlyUnderTheCompiledTree) {
  const std::string h = header();
  VORN record;
  populated(record, 5);
  const std::string items = serialised(record);
  const std::string other_root =
      "<VORN class=\"s\" version=\"2.0\" xmlns=\"http://elsewhere.example/vorn\">" + h.substr(h.find('\n'));
  std::string extra_child = h;
  const std::string beam_momentum = "        <momentum E=\"float\" px=\"float\" py=\"float\" pz=\"float\" />\n";
  extra_child.insert(extra_child.find(beam_momentum), "        <spin helicity=\"int\" minOccurs=\"0\" />\n");
  std::string wider;
  for (size_t from = 0; from < h.size();) {
    const size_t nl = h.find('\n', from);
    const std::string line = h.substr(from, nl - from + 1);
    const size_t lead = line.find_first_not_of(' ');
    wider += std::string(lead, ' ') + line;  // every level twice as deep
    from = nl + 1;
  }
  struct Case {
    const char* name;
    std::string header;
    bool direct;
    bool same_layout;  // the record's frames are where the header puts them
  };
  const Case cases[] = {{"compiled", h, true, true},
                        {"other root attributes", other_root, true, true},
                        {"extra child", extra_child, false, false},
                        {"wider indentation", wider, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const Reading r = read_both(c.header + items);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.direct, r.direct > 0);
    EXPECT_EQ(!c.direct, r.general > 0);
    if (c.same_layout) {
      EXPECT_EQ("", r.error);
      EXPECT_EQ(1u, r.records.size());
    }
  }
}

// One stream per path, fed one file after another: matching the header for every altered record
// would cost more than reading it.
class Refill : public std::streambuf {
 public:
  void assign(const std::string& file, size_t at) {
    m_file = file;
    setg(&m_file[0], &m_file[0] + at, &m_file[0] + m_file.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    return seekpos(pos_type(base + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (off_type(pos) < 0 || off_type(pos) > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + off_type(pos), egptr());
    return pos;
  }

 private:
  std::string m_file;
};

class ReusedReader {
 public:
  explicit ReusedReader(bool general) : m_source(&m_buffer), m_general(general) {
    m_buffer.assign(header(), 0);
    m_stream.reset(new istream(m_source));
  }

  Reading read(const std::string& items) {
    Reading r;
    m_buffer.assign(header() + items, header().size());
    m_stream->setPosition(streamposition(header().size(), 0, k_default_status));
    read_through(*m_stream, m_general, r);
    return r;
  }

 private:
  Refill m_buffer;
  std::istream m_source;
  bool m_general;
  std::unique_ptr<istream> m_stream;
};

// The sweep of altered records: one record's bytes altered word by word and cut at every length,
// so that every frame size, count and string length of the record is in turn made too large,
// too small, negative or zero.
std::string sweep_record() {
  VORN record;
  populated(record, 7, true, 1);
  return serialised(record);
}

struct Alteration {
  enum Kind { word, cut, trailing } kind;
  size_t at;       // word: its offset; cut: the length kept
  uint32_t value;  // word: the value written there
};

// Every alteration of the sweep, in order.
std::vector<Alteration> sweep(const std::string& items) {
  std::vector<Alteration> all;
  auto word_at = [&](size_t at) {
    return uint32_t(uint8_t(items[at])) << 24 | uint32_t(uint8_t(items[at + 1])) << 16 |
           uint32_t(uint8_t(items[at + 2])) << 8 | uint32_t(uint8_t(items[at + 3]));
  };
  // Past the record's own size word: that one is the stream's, not the decoder's.
  for (size_t at = 4; at < items.size(); at += 4) {
    const uint32_t w = word_at(at);
    for (uint32_t v : {w + 1, w - 1, w + 4, w * 2, 0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
      if (v != w) all.push_back({Alteration::word, at, v});
  }
  // The record cut short, its size word saying so: frames run past the record's end.
  for (size_t length = 4; length < items.size(); length += 2) all.push_back({Alteration::cut, length, 0});
  // Bytes after the root's children, inside its frame, are skipped.
  all.push_back({Alteration::trailing, 0, 0});
  return all;
}

std::string altered(const std::string& items, const Alteration& a) {
  switch (a.kind) {
    case Alteration::word: {
      std::string bytes = items;
      bytes.replace(a.at, 4, Bytes().u32(a.value).str());
      return bytes;
    }
    case Alteration::cut: {
      std::string bytes = items.substr(0, a.at);
      bytes.replace(0, 4, Bytes().u32(uint32_t(a.at - 4)).str());
      return bytes;
    }
    case Alteration::trailing: break;
  }
  std::string longer = items + std::string(12, '\x7f');
  longer.replace(0, 4, Bytes().u32(uint32_t(longer.size() - 4)).str());
  return longer;
}

std::string describe(const Alteration& a) {
  switch (a.kind) {
    case Alteration::word: return "word " + std::to_string(a.at) + " set to " + std::to_string(a.value);
    case Alteration::cut: return "cut to " + std::to_string(a.at);
    case Alteration::trailing: break;
  }
  return "trailing bytes";
}

// The sweep runs in slices, which ctest runs side by side; a slice takes every k_sweep_slices-th
// alteration from its own index on, so that the slices take alike long.
const int k_sweep_slices = 8;

std::vector<size_t> sweep_slice(size_t alterations, int slice) {
  std::vector<size_t> indexes;
  for (size_t index = size_t(slice); index < alterations; index += k_sweep_slices) indexes.push_back(index);
  return indexes;
}

// Both readers must fail alike or read alike on every altered record.
class DirectReaderAlteredRecords : public testing::TestWithParam<int> {};

TEST_P(DirectReaderAlteredRecords, FailAlikeBothWays) {
  const std::string items = sweep_record();
  ASSERT_EQ(0u, items.size() % 4);
  const std::vector<Alteration> all = sweep(items);
  ReusedReader direct(false), general(true);
  uint64_t direct_records = 0, general_records = 0;
  for (size_t index : sweep_slice(all.size(), GetParam())) {
    const std::string bytes = altered(items, all[index]);
    const Reading d = direct.read(bytes);
    const Reading g = general.read(bytes);
    ASSERT_EQ(0u, d.general);
    ASSERT_EQ(0u, g.direct);
    ASSERT_GE(d.direct, d.records.size());
    ASSERT_GE(g.general, g.records.size());
    direct_records += d.direct;
    general_records += g.general;
    if (d.error != g.error || d.records != g.records)
      ADD_FAILURE() << describe(all[index]) << ": \"" << d.error << "\" against \"" << g.error << "\"";
  }
  EXPECT_GT(direct_records, 0u);
  EXPECT_GT(general_records, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slices, DirectReaderAlteredRecords, testing::Range(0, k_sweep_slices));

// The slices together take every alteration exactly once, and the sweep reaches every bound the
// reader has and reads some altered records whole.
TEST(DirectReader, AlteredRecordSlicesCoverTheSweepAndItsBounds) {
  const std::string items = sweep_record();
  const std::vector<Alteration> all = sweep(items);
  std::vector<int> taken(all.size(), 0);
  for (int slice = 0; slice < k_sweep_slices; ++slice)
    for (size_t index : sweep_slice(all.size(), slice)) ++taken.at(index);
  for (size_t index = 0; index < all.size(); ++index)
    if (taken[index] != 1) ADD_FAILURE() << describe(all[index]) << " is taken by " << taken[index] << " slices";

  // Until each bound and a whole record are met: the slices compare the readers on the rest.
  std::set<std::string> missing = {
      "vorn_s::istream::operator>> error - element data extend beyond the bytes of their frame!",
      "vorn_s::istream::operator>> error - frame extends beyond the bytes of its enclosing frame!",
      "vorn_s::istream::operator>> error - element count exceeds what its frame can hold!"};
  bool read = false;
  ReusedReader direct(false);
  for (size_t index = 0; index < all.size() && (!read || !missing.empty()); ++index) {
    const Reading d = direct.read(altered(items, all[index]));
    if (d.error.empty())
      read = true;
    else
      missing.erase(d.error);
  }
  EXPECT_TRUE(read);
  for (const std::string& bound : missing) ADD_FAILURE() << "no altered record reaches: " << bound;
}

// The worked example by hand, with an event list whose count claims more events than the frame
// holds, and one whose string lengths run past the frame.
TEST(DirectReader, CraftedRecordsFailAlikeBothWays) {
  struct Case {
    const char* name;
    std::string items;
    const char* error;
  };
  const Bytes event = physics_event_body(1, 2);
  Bytes bad_text = Bytes().i32(1).i32(2).frame(Bytes().i32(1).i32(1000).raw("abcd"));
  bad_text.empty_frame().empty_frame().empty_frame().empty_frame();
  const Case cases[] = {
      {"worked example", worked_record(), ""},
      {"count beyond frame", record_of_events(Bytes().i32(2).raw(event)),
       "vorn_s::istream::operator>> error - element count exceeds what its frame can hold!"},
      {"string beyond frame", record_of_events(Bytes().i32(1).raw(bad_text)),
       "vorn_s::istream::operator>> error - element data extend beyond the bytes of their frame!"},
      {"frame beyond parent", Bytes().frame(Bytes().empty_frame().i32(40).raw(Bytes().i32(1).raw(event))),
       "vorn_s::istream::operator>> error - frame extends beyond the bytes of its enclosing frame!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, read_both(header() + c.items).error);
  }
}

}  // namespace
