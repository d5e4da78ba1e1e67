// Positions without seeks: the streams count the caller's buffer position instead of asking the
// buffer for it per record, and still report the places the buffer would give.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "stream_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace streams_test;

namespace {

// Hands every operation to an inner buffer, holding no bytes of its own, and counts the seeks
// and position queries asked of it.
class counting_buf : public std::streambuf {
 public:
  explicit counting_buf(std::streambuf* inner) : m_inner(inner) {}
  int seeks = 0;

 protected:
  int_type underflow() override { return m_inner->sgetc(); }
  int_type uflow() override { return m_inner->sbumpc(); }
  std::streamsize xsgetn(char* s, std::streamsize n) override { return m_inner->sgetn(s, n); }
  int_type overflow(int_type c) override {
    return traits_type::eq_int_type(c, traits_type::eof()) ? traits_type::not_eof(c) : m_inner->sputc(char(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override { return m_inner->sputn(s, n); }
  int sync() override { return m_inner->pubsync(); }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    ++seeks;
    return m_inner->pubseekoff(off, dir, which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    ++seeks;
    return m_inner->pubseekpos(pos, which);
  }

 private:
  std::streambuf* m_inner;
};

int tokens_of(const Mode& m) { return (m.compression != 0) + (m.integrity != 0); }

void event_record(VORN& record, int id) {
  record.clear();
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(id);
  e.setRunNo(3);
}

// Writes `count` records in mode `m` through a counting buffer; returns the file and the seeks.
std::string write_counted(const Mode& m, int count, int& seeks, std::vector<streamposition>* noted = nullptr) {
  std::stringbuf file;
  counting_buf counted(&file);
  {
    std::ostream out(&counted);
    ostream os(out);
    os.setIntegrityChecks(m.integrity);
    os.setCompression(m.compression);
    VORN record;
    for (int i = 1; i <= count; ++i) {
      event_record(record, i);
      os << record;
      if (noted) noted->push_back(os.getPosition());
    }
  }
  seeks = counted.seeks;
  return file.str();
}

// Reads a file through a counting buffer; returns the event numbers and the seeks.
std::vector<int> read_counted(const std::string& bytes, int& seeks) {
  std::stringbuf file(bytes);
  counting_buf counted(&file);
  std::istream in(&counted);
  istream is(in);
  VORN record;
  std::vector<int> ids;
  while (is >> record) ids.push_back(record.getPhysicsEvent(0).getEventNo());
  seeks = counted.seeks;
  return ids;
}

}  // namespace

// A writer asks its buffer once for the place of the header's end; the compressors ask once when
// made and once per block they write, and the few records here fit one block.
TEST(Positions, WritingCostsNoSeekPerRecord) {
  for (const Mode& m : k_modes) {
    int seeks = 0;
    write_counted(m, 200, seeks);
    EXPECT_LE(seeks, tokens_of(m) + 2) << m.name;
  }
}

// A reader asks once, after the header; the decompressors take the place of every block from
// the stream's count, so no mode costs a seek per record or per block.
TEST(Positions, ReadingCostsNoSeekPerRecord) {
  for (const Mode& m : k_modes) {
    int write_seeks = 0, few = 0, many = 0;
    const std::vector<int> few_ids = read_counted(write_counted(m, 10, write_seeks), few);
    const std::vector<int> many_ids = read_counted(write_counted(m, 2000, write_seeks), many);
    ASSERT_EQ(10u, few_ids.size()) << m.name;
    ASSERT_EQ(2000u, many_ids.size()) << m.name;
    EXPECT_EQ(few, many) << m.name;
    EXPECT_LE(many, tokens_of(m) + 2) << m.name;
  }
}

// Each setPosition costs the one seek that the next read makes to get there.
TEST(Positions, SetPositionCostsOneSeekEach) {
  const Mode& plain = k_modes[0];
  int seeks = 0;
  std::stringbuf file(write_counted(plain, 20, seeks));
  counting_buf counted(&file);
  std::istream in(&counted);
  istream is(in);
  VORN record;
  std::vector<streamposition> at;
  while (is >> record) at.push_back(is.getPosition());
  ASSERT_EQ(20u, at.size());
  const int before = counted.seeks;
  const size_t targets[] = {4, 0, 19, 7};
  for (size_t t : targets) {
    is.setPosition(at[t]);
    ASSERT_TRUE(bool(is >> record)) << t;
    EXPECT_EQ(int(t) + 1, record.getPhysicsEvent(0).getEventNo());
    EXPECT_EQ(at[t], is.getPosition());
  }
  EXPECT_LE(counted.seeks - before, int(sizeof targets / sizeof targets[0]));
}

// The counted places are the buffer's own: the worked record ends 44 bytes after the header, and
// every place a reader reports names the byte where its record's size word stands.
TEST(Positions, CountedPlacesAreTheBuffersOwn) {
  std::vector<streamposition> noted;
  int seeks = 0;
  const std::string file = write_counted(k_modes[1], 3, seeks, &noted);
  const uint64_t h = header().size();
  ASSERT_EQ(3u, noted.size());
  EXPECT_EQ(h + 16 + 48, noted[0].block_start);  // the integrity token, then a record with CRC
  EXPECT_EQ(h + 16 + 3 * 48, noted[2].block_start);

  std::istringstream in(file);
  istream is(in);
  VORN record;
  uint64_t expected = h + 16;
  while (is >> record) {
    EXPECT_EQ(expected, is.getPosition().block_start);
    EXPECT_EQ(worked_record(record.getPhysicsEvent(0).getEventNo()).str(),
              file.substr(size_t(expected), 44));
    expected += 48;
  }
}

// Plain records after a compressed stretch: the reader steps back to the end of the compressed
// data and counts from there, the writer takes the place again once its compressor is gone.
TEST(Positions, PlainAfterCompressedStretches) {
  for (int cmp : {k_z_compression, k_bz2_compression}) {
    std::ostringstream out;
    std::vector<streamposition> noted;
    {
      ostream os(out);
      VORN record;
      int id = 0;
      for (int mode : {k_no_compression, cmp, k_no_compression, cmp, k_no_compression}) {
        os.setCompression(mode);
        for (int i = 0; i < 5; ++i) {
          event_record(record, ++id);
          os << record;
          noted.push_back(os.getPosition());
        }
      }
    }
    const std::string file = out.str();
    std::istringstream in(file);
    istream is(in);
    VORN record;
    std::vector<streamposition> read;
    while (is >> record) read.push_back(is.getPosition());
    ASSERT_EQ(25u, read.size()) << cmp;
    for (size_t i = 0; i + 1 < read.size(); ++i) {
      if ((read[i + 1].block_status & k_bits_compression) != 0) continue;
      if ((i + 1) % 5 == 0) continue;  // a token stands between
      EXPECT_EQ(noted[i], read[i + 1]) << cmp << " record " << i + 2;
      EXPECT_EQ(worked_record(int(i) + 2).str(), file.substr(size_t(read[i + 1].block_start), 44));
    }
    for (size_t t : {size_t(12), size_t(2), size_t(22), size_t(7)}) {
      is.setPosition(read[t]);
      ASSERT_TRUE(bool(is >> record)) << cmp << " " << t;
      EXPECT_EQ(int(t) + 1, record.getPhysicsEvent(0).getEventNo()) << cmp << " " << t;
    }
  }
}

// A caller that moves the buffer itself tells the stream with setPosition, and reading goes on
// from there.
TEST(Positions, CallerMovesTheBufferThenSetsThePosition) {
  std::ostringstream out;
  {
    ostream os(out);
    VORN record;
    for (int i = 1; i <= 4; ++i) {
      event_record(record, i);
      os << record;
    }
  }
  std::istringstream in(out.str());
  istream is(in);
  VORN record;
  ASSERT_TRUE(bool(is >> record));
  const uint64_t third = header().size() + 2 * 44;
  in.rdbuf()->pubseekpos(std::streampos(std::streamoff(third)), std::ios_base::in);
  is.setPosition(streamposition(third, 0, 0));
  ASSERT_TRUE(bool(is >> record));
  EXPECT_EQ(3, record.getPhysicsEvent(0).getEventNo());
  EXPECT_EQ(third, is.getPosition().block_start);
  ASSERT_TRUE(bool(is >> record));
  EXPECT_EQ(third + 44, is.getPosition().block_start);
}
