// Compression and integrity modes: files that switch modes, positions in every mode, corrupt
// compressed data, and random full records carried through every mode.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stream_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace streams_test;

namespace {

// Writes records under changing compression and integrity modes and checks that the reader
// delivers the same records in order. A list of steps drives the writer, and the reader is told no
// mode, so it must follow what the file says. Records carry an id from which their run number and
// string count follow, so a lost, repeated or mixed-up record shows on reading. Other tests cover
// stored positions, damaged compressed data and generated records. Each writer lives in an inner
// block that ends before its output string is taken.
struct Step {
  enum Kind { record, compression, integrity } kind;
  // For a record step this is how many records to write; for the other two kinds it is the mode
  // constant to set.
  int value;
};

// A record with `filler` data-version strings, so that records differ in size.
void make_record(VORN& record, int id, int filler) {
  // Callers reuse one record, so without this the events of earlier calls would stay in it and be
  // written again.
  record.clear();
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(id);
  e.setRunNo(id * 7);
  // Lengths run from 0 to 49 and the letter changes with each string: string 27 is 27 times "b",
  // and string 50 is empty again.
  for (int i = 0; i < filler; ++i) e.addDataVersionStrings(1).begin()->setText(std::string(size_t(i % 50), char('a' + i % 26)));
}

std::string write_steps(const std::vector<Step>& steps) {
  std::ostringstream out;
  {
    // The writer must be destroyed before out.str() is taken, so that whatever it finishes on
    // destruction is in the string.
    ostream os(out);
    VORN record;
    int id = 0;
    for (const Step& s : steps) {
      if (s.kind == Step::compression) os.setCompression(s.value);
      if (s.kind == Step::integrity) os.setIntegrityChecks(s.value);
      if (s.kind == Step::record) {
        for (int i = 0; i < s.value; ++i) {
          ++id;
          // Ids run on across all steps. The filler count jumps about, 37 for id 1, 74 for id 2
          // and 22 for id 6, and read_ids repeats this formula, so the two must change together.
          make_record(record, id, (id * 37) % 200);
          os << record;
        }
      }
    }
  }
  return out.str();
}

std::vector<int> read_ids(const std::string& file) {
  std::istringstream in(file);
  istream is(in);
  VORN record;
  std::vector<int> ids;
  while (is >> record) {
    const PhysicsEvent& e = record.getPhysicsEvent(0);
    EXPECT_EQ(e.getEventNo() * 7, e.getRunNo());
    EXPECT_EQ((e.getEventNo() * 37) % 200, record.getPhysicsEvent(0).getDataVersionStrings().size());
    ids.push_back(e.getEventNo());
  }
  return ids;
}

TEST(Modes, EverySwitchSequenceReadsBack) {
  const Step::Kind R = Step::record, C = Step::compression, I = Step::integrity;
  // The third sequence switches modes with no record in between, the fourth mixes integrity
  // switches with compression switches, and the last writes 300 records in each compressed mode.
  const std::vector<std::vector<Step>> sequences = {
      {{R, 2}, {C, k_z_compression}, {R, 3}, {C, k_no_compression}, {R, 2}, {C, k_bz2_compression}, {R, 3},
       {C, k_no_compression}, {R, 2}},
      {{C, k_z_compression}, {R, 2}, {C, k_bz2_compression}, {R, 2}, {C, k_z_compression}, {R, 2}},
      {{C, k_z_compression}, {C, k_bz2_compression}, {R, 1}, {C, k_no_compression}, {C, k_z_compression},
       {C, k_no_compression}, {R, 1}},
      {{I, k_crc32_integrity}, {R, 2}, {C, k_z_compression}, {R, 2}, {I, k_no_integrity}, {R, 2},
       {C, k_bz2_compression}, {I, k_crc32_integrity}, {R, 2}, {C, k_no_compression}, {R, 2},
       {I, k_no_integrity}, {R, 2}, {C, k_bz2_compression}, {I, k_crc32_integrity}, {C, k_no_compression}, {R, 1}},
      {{C, k_z_compression}, {R, 300}, {C, k_no_compression}, {C, k_bz2_compression}, {R, 300}},
  };
  for (size_t n = 0; n < sequences.size(); ++n) {
    const std::string file = write_steps(sequences[n]);
    int total = 0;
    for (const Step& s : sequences[n])
      if (s.kind == Step::record) total += s.value;
    std::vector<int> expected;
    for (int i = 1; i <= total; ++i) expected.push_back(i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expected, read_ids(file)) << "sequence " << n;
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "sequence " << n;
  }
}

// A record larger than the codecs' buffers goes through each compression whole.
TEST(Modes, LargeRecordInCompressedModes) {
  // A fixed seed gives the same noise in every run.
  std::mt19937 rng(7);
  VORN record;
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  std::string noise(4300000, '\0');  // compresses to more than a codec buffer
  for (char& c : noise) c = char(rng());
  e.addDataVersionStrings(1).begin()->setText(noise);
  VORN small;
  make_record(small, 5, 3);
  for (int mode : {k_z_compression, k_bz2_compression}) {
    std::ostringstream out;
    {
      ostream os(out);
      os.setCompression(mode);
      os << record;
      // The small record shows that the stream still stands at the right place once the large one
      // has been read.
      os << small;
    }
    std::istringstream in(out.str());
    istream is(in);
    VORN back;
    ASSERT_TRUE(bool(is >> back)) << mode;
    // Comparing inside EXPECT_TRUE keeps a failure from printing 4.3 million bytes.
    EXPECT_TRUE(back.getPhysicsEvent(0).getDataVersionString(0).getText() == noise) << mode;
    ASSERT_TRUE(bool(is >> back)) << mode;
    EXPECT_EQ(5, back.getPhysicsEvent(0).getEventNo());
    EXPECT_FALSE(bool(is >> back));
  }
}

// The writer notes where each next record begins; the reader reports the same places, and
// setting one makes the next read deliver that record again, within and across modes.
TEST(Modes, PositionsRoundTrip) {
  const int modes[] = {k_no_compression, k_z_compression, k_bz2_compression};
  std::ostringstream out;
  std::vector<streamposition> written;
  {
    ostream os(out);
    VORN record;
    int id = 0;
    for (int mode : modes) {
      os.setCompression(mode);
      for (int i = 0; i < 6; ++i) {
        // Taken before the record is written, so entry i is where record i begins.
        written.push_back(os.getPosition());
        make_record(record, ++id, 40 * i);
        os << record;
      }
    }
  }
  std::istringstream in(out.str());
  istream is(in);
  VORN record;
  std::vector<streamposition> read;
  while (is >> record) read.push_back(is.getPosition());
  ASSERT_EQ(18u, read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    if (i % 6 == 0) continue;  // the writer's note precedes the token of a new mode
    EXPECT_EQ(written[i].block_start, read[i].block_start) << i;
    EXPECT_EQ(written[i].block_offset, read[i].block_offset) << i;
    EXPECT_EQ(written[i].block_status, read[i].block_status) << i;
  }
  // Indices 0 to 5 are uncompressed, 6 to 11 z and 12 to 17 bz2, so the jumps cross modes in both
  // directions. Index 17 is the last record: the read after it fails, and the jump to 0 must then
  // work from the end of input.
  for (size_t target : {size_t(2), size_t(8), size_t(14), size_t(3), size_t(17), size_t(0), size_t(9)}) {
    is.setPosition(read[target]);
    ASSERT_TRUE(bool(is >> record)) << target;
    // Ids start at 1, so the record at index 2 is event 3. The second read shows that reading goes
    // on in sequence after a jump.
    EXPECT_EQ(int(target) + 1, record.getPhysicsEvent(0).getEventNo()) << target;
    if (target + 1 < read.size()) {
      ASSERT_TRUE(bool(is >> record)) << target;
      EXPECT_EQ(int(target) + 2, record.getPhysicsEvent(0).getEventNo()) << target;
    } else {
      EXPECT_FALSE(bool(is >> record));
    }
  }
}

TEST(Modes, OldFormatCompressedFilesCannotBeRepositioned) {
  std::ostringstream out;
  {
    ostream os(out);
    os.setCompression(k_z_compression);
    VORN record;
    make_record(record, 1, 3);
    os << record;
  }
  std::string file = out.str();
  // Makes sure the token sits right behind the header before a byte of it is changed. The flags
  // are its last four bytes, 00 00 01 10, so clearing byte 14 turns 0x110 into 0x010.
  ASSERT_EQ(hex(token(0x110)), hex(file.substr(header().size(), 16)));
  file[header().size() + 14] = 0;  // flags 0x010: compressed without block positions
  std::istringstream in(file);
  istream is(in);
  VORN record;
  ASSERT_TRUE(bool(is >> record));
  const streamposition p = is.getPosition();
  EXPECT_EQ(0u, p.block_start);
  EXPECT_EQ(0x10u, p.block_status);
  expect_error([&] { is.setPosition(p); },
               "vorn_s::istream::setPosition error - old-format vorn input file does not support repositioning.");
}

// Corrupt compressed data is an error, never a quiet end of input; the decompressor's line
// stays on standard output.
TEST(Modes, CorruptCompressedDataIsAnError) {
  struct Case {
    int mode;
    size_t offset;  // into the first block's data
    const char* line;
  };
  // Offset 2 is the first byte behind the two-byte zlib header, where 0xFF selects an invalid
  // deflate block type, a data error (-3). Offset 40 lies well behind the bzip2 signature; damage
  // to the signature itself would give another code than -4.
  for (const Case& c : {Case{k_z_compression, 2, "z input stream crapping out, cret is -3\n"},
                        Case{k_bz2_compression, 40, "bz2 input stream crapping out, cret is -4\n"}}) {
    std::ostringstream out;
    {
      ostream os(out);
      os.setCompression(c.mode);
      VORN record;
      for (int i = 1; i <= 5; ++i) {
        make_record(record, i, 100);
        os << record;
      }
    }
    std::string file = out.str();
    // Skips the 16-byte token and the 4 bytes between it and the data, so the z case changes byte
    // 22 behind the header and the bz2 case byte 60.
    file[header().size() + 16 + 4 + c.offset] = char(0xFF);
    std::istringstream in(file);
    istream is(in);
    VORN record;
    testing::internal::CaptureStdout();
    try {
      // Reads on until the error comes, since it need not come with the first record.
      while (is >> record) {
      }
      ADD_FAILURE() << "corrupt data read as the end of input";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string("vorn_s::istream::operator>> error - compressed input is corrupt, decompression failed!"),
                e.what());
    }
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
  }
}

// Only the output modes are passed in; the input may be in any mode, so the same function both
// encodes a file and brings it back to plain form.
std::string copy_records(const std::string& file, int compression, int integrity) {
  std::istringstream in(file);
  istream is(in);
  std::ostringstream out;
  {
    ostream os(out);
    os.setCompression(compression);
    os.setIntegrityChecks(integrity);
    VORN record;
    while (is >> record) os << record;
  }
  return out.str();
}

TEST(Modes, RandomFullRecordsRoundTripInEveryMode) {
  const std::vector<Node> nodes = parse_schema(header());
  RecordMaker maker(nodes, 2024);
  std::string items;
  for (int i = 0; i < 6; ++i) items += Bytes().frame(maker.body(0, i % 2 == 0)).str();
  // Guards the coverage: if the generated records left out an element class, the round trips below
  // would say nothing about it.
  EXPECT_EQ(132u, maker.seen.size());  // the root and all 131 element classes

  const std::string original = header() + items;
  // The plain copy must already match byte for byte, so that a failure in the loop below points to
  // a mode and not to the element streamers.
  EXPECT_EQ(hex(items), hex(items_of(copy_records(original, k_no_compression, k_no_integrity))));
  for (int compression : {k_no_compression, k_z_compression, k_bz2_compression}) {
    for (int integrity : {k_no_integrity, k_crc32_integrity}) {
      testing::internal::CaptureStderr();
      const std::string moded = copy_records(original, compression, integrity);
      // Compressed bytes are not compared directly. The file is turned back into plain form, and
      // its items must equal the original ones.
      const std::string plain = copy_records(moded, k_no_compression, k_no_integrity);
      EXPECT_EQ("", testing::internal::GetCapturedStderr());
      EXPECT_TRUE(items == items_of(plain)) << "compression " << compression << ", integrity " << integrity;
    }
  }
}

}  // namespace
