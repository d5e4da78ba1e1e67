// Output record stream: header, record framing, CRC-32, status tokens, buffer growth, positions
// and write failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "stream_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace streams_test;

namespace {

uint32_t crc_of(const std::string& s) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

void add_event(VORN& record, int eventNo, int runNo) {
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(eventNo);
  e.setRunNo(runNo);
}

// A record whose size word and body take exactly `total` bytes (a multiple of 4, at least 56):
// one physics event carrying one data-version string.
void make_record_of_size(VORN& record, size_t total) {
  add_event(record, 1, 2);
  DataVersionString& s = *record.getPhysicsEvent(0).addDataVersionStrings(1).begin();
  s.setText(std::string(total - 52, 'x'));
}

// Decompresses the zlib blocks at the start of `data`, one whole zlib stream each, until a length
// word no block can have; returns the items and stores where the blocks end.
std::string inflate_blocks(const std::string& data, size_t& end) {
  std::string items;
  size_t p = 0;
  while (p + 4 <= data.size()) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(data.data() + p);
    const size_t len = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
    if (b[0] != 0 || len < 2 || b[4] != 0x78 || p + 4 + len > data.size()) break;
    z_stream z{};
    inflateInit(&z);
    std::string out(1 << 20, '\0');
    z.next_in = const_cast<Bytef*>(b + 4);
    z.avail_in = uInt(len);
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    const int ret = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (ret != Z_STREAM_END) break;
    items.append(out.data(), z.total_out);
    p += 4 + len;
  }
  end = p;
  return items;
}

TEST(OutputStream, NewStreamWritesExactlyTheTemplateDocument) {
  std::ostringstream out;
  {
    ostream os(out);
    EXPECT_EQ(header(), out.str());
  }
  EXPECT_EQ(header(), out.str());
  EXPECT_TRUE(out.good());
}

TEST(OutputStream, HeaderErrorWhenTheStreamDidNotOpen) {
  std::ofstream closed("/nonexistent-dir/file.vorn");
  expect_error([&] { ostream os(closed); }, "vorn_s::ostream::ostream(ostream) error - write error on header output!");
  std::ostream none(nullptr);
  expect_error([&] { ostream os(none); }, "vorn_s::ostream::ostream(ostream) error - write error on header output!");
}

TEST(OutputStream, WorkedRecordIs44BytesAnd48WithCrc) {
  VORN record;
  add_event(record, 17, 3);
  const std::string expected = worked_record();
  ASSERT_EQ(44u, expected.size());
  EXPECT_EQ(hex(expected), hex(serialised(record)));

  std::ostringstream out;
  {
    ostream os(out);
    os.setIntegrityChecks(k_crc32_integrity);
    os << record;
  }
  const std::string crc = Bytes().u32(crc_of(expected));
  EXPECT_EQ(hex(token(k_crc32_integrity) + expected + crc), hex(items_of(out.str())));
}

TEST(OutputStream, TokensAreWrittenOnlyForChanges) {
  std::ostringstream out;
  {
    ostream os(out);
    os.setIntegrityChecks(k_no_integrity);
    EXPECT_EQ(header(), out.str());
    os.setCompression(k_z_compression);
    os.setCompression(k_z_compression);
    EXPECT_EQ(hex(token(0x110)), hex(items_of(out.str())));
    EXPECT_EQ(k_z_compression, os.getCompression());
    EXPECT_EQ(k_no_integrity, os.getIntegrityChecks());
  }
  EXPECT_EQ(hex(token(0x110)), hex(items_of(out.str())));  // no record, no block
}

TEST(OutputStream, IntegrityThenCompressionTokensStandAsPlainBytes) {
  std::ostringstream out;
  VORN record;
  add_event(record, 17, 3);
  {
    ostream os(out);
    os.setIntegrityChecks(k_crc32_integrity);
    os.setCompression(k_z_compression);
    os << record;
  }
  const std::string items = items_of(out.str());
  EXPECT_EQ(hex(token(0x001) + token(0x111)), hex(items.substr(0, 32)));
  size_t end = 0;
  const std::string inside = inflate_blocks(items.substr(32), end);
  EXPECT_EQ(items.size() - 32, end);
  const std::string expected = worked_record();
  EXPECT_EQ(hex(expected + Bytes().u32(crc_of(expected)).str()), hex(inside));
}

TEST(OutputStream, CompressionOffAgainEndsTheBlocksBeforeTheNextRecord) {
  std::ostringstream out;
  VORN first, second;
  add_event(first, 1, 1);
  add_event(second, 2, 2);
  {
    ostream os(out);
    os.setCompression(k_z_compression);
    os << first;
    os.setCompression(k_no_compression);
    os << second;
  }
  const std::string items = items_of(out.str());
  EXPECT_EQ(hex(token(0x110)), hex(items.substr(0, 16)));
  size_t end = 0;
  const std::string inside = inflate_blocks(items.substr(16), end);
  EXPECT_EQ(hex(worked_record(1, 1).str() + token(0x100)), hex(inside));
  EXPECT_EQ(hex(worked_record(2, 2)), hex(items.substr(16 + end)));
}

TEST(OutputStream, CompressionTakesOnlyItsOwnField) {
  std::ostringstream out;
  {
    ostream os(out);
    os.setCompression(0x1F);
    EXPECT_EQ(k_z_compression, os.getCompression());
    EXPECT_EQ(k_no_integrity, os.getIntegrityChecks());
  }
  EXPECT_EQ(hex(token(0x110)), hex(items_of(out.str())));
}

TEST(OutputStream, UnknownCompressionWritesItsTokenThenFailsWithoutHanging) {
  std::ostringstream out;
  VORN record;
  add_event(record, 17, 3);
  ostream os(out);
  const std::string error = "vorn_s::ostream::configure_streambufs error - unrecognized compression flag requested.";
  expect_error([&] { os.setCompression(0x30); }, error);
  EXPECT_EQ(hex(token(0x130)), hex(items_of(out.str())));
  expect_error([&] { os << record; }, error);
  expect_error([&] { os << record; }, error);
  os.setCompression(k_no_compression);  // a valid setting makes records writable again
  os << record;
  EXPECT_EQ(hex(token(0x130) + token(0x100) + worked_record().str()), hex(items_of(out.str())));
}

// A record that fills the buffer up to its last 4 bytes stays in it; one that does not leave 4
// bytes free makes it grow. Either is written whole, with room for its CRC-32.
TEST(OutputStream, BufferGrowsAtTheExactBoundary) {
  for (size_t total : {size_t(100000 - 4), size_t(100000), size_t(250000)}) {
    VORN record;
    make_record_of_size(record, total);
    std::ostringstream out;
    {
      ostream os(out);
      os.setIntegrityChecks(k_crc32_integrity);
      os << record;
      os << record;
      EXPECT_EQ(int(2 * (total + 4)), os.getBytesWritten());
      EXPECT_EQ(2, os.getRecordsWritten());
    }
    const std::string items = items_of(out.str()).substr(16);
    ASSERT_EQ(2 * (total + 4), items.size()) << total;
    const std::string one = items.substr(0, total);
    EXPECT_EQ(Bytes().i32(int32_t(total - 4)).str(), one.substr(0, 4));
    EXPECT_EQ(Bytes().u32(crc_of(one)).str(), items.substr(total, 4));
    EXPECT_EQ(items.substr(0, total + 4), items.substr(total + 4));
    VORN back;
    ASSERT_TRUE(read_first(one, back));
    EXPECT_EQ(total - 52, back.getPhysicsEvent(0).getDataVersionString(0).getText().size());
  }
}

TEST(OutputStream, PositionNamesWhereTheNextItemBegins) {
  std::ostringstream out;
  VORN record;
  add_event(record, 17, 3);
  ostream os(out);
  streamposition p = os.getPosition();
  EXPECT_EQ(0u, p.block_start);
  EXPECT_EQ(0u, p.block_offset);
  os << record;
  p = os.getPosition();
  EXPECT_EQ(header().size() + 44, p.block_start);
  EXPECT_EQ(0u, p.block_offset);
  EXPECT_EQ(0u, p.block_status);

  os.setCompression(k_z_compression);
  os << record;
  p = os.getPosition();
  EXPECT_EQ(header().size() + 44 + 16, p.block_start);  // no block written yet
  EXPECT_EQ(44u, p.block_offset);
  EXPECT_EQ(0x110u, p.block_status);
}

// A stream buffer that keeps what it is given up to a capacity and can refuse to sync, as a file
// on a full disk does.
class limited_buffer : public std::streambuf {
 public:
  limited_buffer(size_t capacity, bool sync_fails) : m_capacity(capacity), m_sync_fails(sync_fails) {}
  std::string data;

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (data.size() >= m_capacity) return traits_type::eof();
    data.push_back(char(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize room = std::streamsize(m_capacity - data.size());
    const std::streamsize k = n < room ? n : room;
    data.append(s, size_t(k));
    return k;
  }
  int sync() override { return m_sync_fails ? -1 : 0; }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (off == 0 && dir == std::ios_base::cur) return pos_type(off_type(data.size()));
    return pos_type(off_type(-1));
  }

 private:
  size_t m_capacity;
  bool m_sync_fails;
};

// A record that did not go in at all fails its thread's later items, each with its own text; one
// that went in part leaves nothing after it readable, so every later item fails with its text.
TEST(OutputStream, WriteErrorsAreReportedEveryTime) {
  const std::string event_error = "vorn_s::ostream::operator<< error - write error on event output!";
  for (const size_t taken : {0, 20}) {
    SCOPED_TRACE(taken);
    const bool cut = taken > 0;
    limited_buffer buffer(header().size() + taken, false);
    std::ostream caller(&buffer);
    VORN record;
    add_event(record, 17, 3);
    ostream os(caller);
    expect_error([&] { os << record; }, event_error);
    expect_error([&] { os << record; }, event_error);
    expect_error([&] { os.setCompression(k_z_compression); },
                 cut ? event_error : "vorn_s::ostream::setCompression error - write error on token output!");
    expect_error([&] { os.setIntegrityChecks(k_crc32_integrity); },
                 cut ? event_error : "vorn_s::ostream::setIntegrityChecks error - write error on token output!");
    EXPECT_EQ(0, os.getRecordsWritten());
  }
}

TEST(OutputStream, FailedFinalFlushMarksTheCallersStreamBad) {
  VORN record;
  add_event(record, 17, 3);
  {
    limited_buffer buffer(1 << 20, true);
    std::ostream caller(&buffer);
    { ostream os(caller); os << record; }
    EXPECT_TRUE(caller.bad());
  }
  {
    // The compressor's last block finds no room: what its sync throws is caught.
    limited_buffer buffer(header().size() + 16, false);
    std::ostream caller(&buffer);
    {
      ostream os(caller);
      os.setCompression(k_z_compression);
      os << record;
    }
    EXPECT_TRUE(caller.bad());
  }
  {
    limited_buffer buffer(1 << 20, false);
    std::ostream caller(&buffer);
    { ostream os(caller); os.setCompression(k_bz2_compression); os << record; }
    EXPECT_TRUE(caller.good());
  }
}

}  // namespace
