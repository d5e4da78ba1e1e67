// The two writers of a record: the generated one, which every record write takes, and the general
// streamers, which stay for their other callers. For the same records both must write the same
// bytes, in every mode, and refuse the same records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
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

typedef std::vector<std::unique_ptr<VORN>> Records;

std::string write_file(const Records& records, const Mode& mode, bool general) {
  std::ostringstream out;
  {
    detail::switch_scope<bool> writers(detail::stream_switches::general_writing, general);
    ostream os(out);
    os.setCompression(mode.compression);
    os.setIntegrityChecks(mode.integrity);
    for (const auto& record : records) os << *record;
  }
  return out.str();
}

// The record's bytes through the general streamers, plain mode.
std::string general_bytes(VORN& record) {
  std::ostringstream out;
  {
    detail::switch_scope<bool> writers(detail::stream_switches::general_writing, true);
    ostream os(out);
    os << record;
  }
  return items_of(out.str());
}

class WriterModes : public testing::TestWithParam<Mode> {};

// The test kit's records with every class populated (values of every kind, and plain ones), an
// empty record, records of random shape (empty lists and links among them) read from bytes made
// from the template document, and a record that outgrows the initial event buffer in the middle
// of its nested frames.
TEST_P(WriterModes, EveryRecordIsWrittenAsTheGeneralStreamersWriteIt) {
  Records records;
  auto add = [&] {
    records.emplace_back(new VORN());
    return records.back().get();
  };
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    testkit::Values values(seed, seed == 2);
    testkit::populate(*add(), values, int(seed));
  }
  add();
  const std::vector<Node> nodes = parse_schema(header());
  RecordMaker maker(nodes, 99);
  for (int i = 0; i < 8; ++i) {
    const std::string items = Bytes().frame(maker.body(0, false)).str();
    ASSERT_TRUE(read_first(items, *add()));
    EXPECT_EQ(hex(items), hex(serialised(*records.back())));
  }
  VORN& large = *add();
  testkit::Values values(5);
  for (int round = 0; round < 10; ++round) testkit::populate(large, values, 4);
  ASSERT_GT(serialised(large).size(), 200000u);

  const std::string file = write_file(records, GetParam(), false);
  EXPECT_TRUE(file == write_file(records, GetParam(), true));
  std::istringstream in(file);
  istream is(in);
  testing::internal::CaptureStderr();
  for (const auto& record : records) {
    VORN back;
    ASSERT_TRUE(bool(is >> back));
    EXPECT_TRUE(serialised(back) == serialised(*record));
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

INSTANTIATE_TEST_SUITE_P(, WriterModes, testing::ValuesIn(k_modes), mode_name);

Bytes product_body(int id) {
  return Bytes().i32(0).i32(id).i32(0).i32(0).i32(0).i32(0).empty_frame().empty_frame().empty_frame();
}

// Lists inside lists, each size word filled in after its contents: two events, the first with
// two reactions, of which the first has a vertex with two products and a vertex with none, and
// a link holding two origins, of which only the first is written.
TEST(Writer, NestedListFrames) {
  VORN record;
  PhysicsEvent& first = *record.addPhysicsEvents(2).begin();
  first.setEventNo(1);
  first.setRunNo(2);
  record.getPhysicsEvent(1).setEventNo(5);
  record.getPhysicsEvent(1).setRunNo(6);
  ReactionList reactions = first.addReactions(2);
  reactions(0).setType(3);
  reactions(0).setWeight(0.5f);
  reactions(1).setType(4);
  reactions(1).setWeight(1.5f);
  VertexList vertices = reactions(0).addVertices(2);
  ProductList products = vertices(0).addProducts(2);
  products(0).setId(7);
  products(1).setId(8);
  OriginList origins = vertices(0).addOrigins(2);
  origins(0).setT(1.f);
  origins(1).setT(2.f);

  const Bytes vertex0 = Bytes()
                            .frame(Bytes().i32(2).raw(product_body(7)).raw(product_body(8)))
                            .frame(Bytes().f32(1.f).f32(0.f).f32(0.f).f32(0.f));
  const Bytes vertex1 = Bytes().empty_frame().empty_frame();
  const Bytes reaction0 = Bytes()
                              .i32(3).f32(0.5f).empty_frame().empty_frame()
                              .frame(Bytes().i32(2).raw(vertex0).raw(vertex1))
                              .empty_frame().empty_frame();
  const Bytes reaction1 = Bytes().i32(4).f32(1.5f).empty_frame().empty_frame().empty_frame().empty_frame().empty_frame();
  const Bytes event0 = Bytes()
                           .i32(1).i32(2).empty_frame().empty_frame()
                           .frame(Bytes().i32(2).raw(reaction0).raw(reaction1))
                           .empty_frame().empty_frame();
  const std::string expected = record_of_events(Bytes().i32(2).raw(event0).raw(physics_event_body(5, 6)));
  EXPECT_EQ(hex(expected), hex(serialised(record)));
  EXPECT_EQ(hex(expected), hex(general_bytes(record)));
}

// Counts and digests what reaches it, keeping nothing.
class Digest : public std::streambuf {
 public:
  uint64_t bytes = 0;
  uint32_t crc = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes += uint64_t(n);
    crc = uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(s), uInt(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = char(c);
    xsputn(&ch, 1);
    return c;
  }
};

// The largest record a reader accepts is written whole; one word more is refused before any of
// it reaches the stream, which goes on writing the next record. Both writers alike.
TEST(Writer, RecordSizeLimit) {
  const std::string worked = worked_record();
  VORN small;
  small.addPhysicsEvents(1).begin()->setEventNo(17);
  small.getPhysicsEvent(0).setRunNo(3);
  // Each large record holds a quarter of a gigabyte: it is made once and written by both
  // writers, its text cut from the one string.
  std::string text(size_t(k_max_record_size + 4) - 48, 'x');
  for (int64_t body : {k_max_record_size + 4, k_max_record_size}) {
    text.resize(size_t(body) - 48);
    VORN large;
    large.addPhysicsEvents(1).begin()->addDataVersionStrings(1).begin()->setText(text);
    if (body == k_max_record_size) std::string().swap(text);
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(general ? "general" : "generated") + ", body " + std::to_string(body));
      Digest digest;
      std::ostream sink(&digest);
      {
        detail::switch_scope<bool> writers(detail::stream_switches::general_writing, general);
        ostream os(sink);
        const uint64_t header_bytes = digest.bytes;
        if (body <= k_max_record_size) {
          os << large;
          EXPECT_EQ(header_bytes + 4 + uint64_t(body), digest.bytes);
          EXPECT_EQ(1, os.getRecordsWritten());
        } else {
          expect_error([&] { os << large; },
                       "vorn_s::ostream::operator<< error - record exceeds the maximum record size!");
          EXPECT_EQ(header_bytes, digest.bytes);
          EXPECT_EQ(0, os.getRecordsWritten());
          const uint32_t before = digest.crc;
          os << small;
          EXPECT_EQ(header_bytes + worked.size(), digest.bytes);
          EXPECT_EQ(uint32_t(crc32(before, reinterpret_cast<const Bytef*>(worked.data()), uInt(worked.size()))),
                    digest.crc);
        }
      }
    }
  }
}

}  // namespace
