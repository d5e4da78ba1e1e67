// Binary streamers of elements, lists and links: the bytes of element bodies and containers, and
// values that must come back bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "stream_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace streams_test;

namespace {

// Checks the exact byte layout of element bodies, lists and links, and that values survive reading
// and writing. Most tests fill a record through the setters, or build a file from hand-made Bytes,
// and compare the serialised result with the expected bytes. The usual path is record, bytes,
// second record, bytes again, so writer and reader are both checked. A list frame holds a byte
// size, an element count and the bodies; a link frame has no count. The five frames behind an
// event's two numbers must stay in schema order, so a missing empty frame would shift the others.
PhysicsEvent& add_event(VORN& record) {
  PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(1);
  e.setRunNo(2);
  return e;
}

float from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Floats are compared through their bits because == fails for equal NaNs and holds for 0.0 and
// -0.0, which are different patterns.
uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// The record around one physics event whose frames after the run number are given.
std::string record_around(const Bytes& event_frames) {
  // The leading 1 is the list count; the 1 and 2 after it are the event and run numbers that
  // add_event sets, so both ways of building a record must agree.
  return record_of_events(Bytes().i32(1).i32(1).i32(2).raw(event_frames));
}

TEST(ElementStreamers, ProductBodyInItsListFrame) {
  VORN record;
  Reaction& reaction = *add_event(record).addReactions(1).begin();
  reaction.setType(3);
  reaction.setWeight(1.f);
  Vertex& vertex = *reaction.addVertices(1).begin();
  Product& p = *vertex.addProducts(1).begin();
  p.setDecayVertex(1);
  p.setId(2);
  p.setMech(3);
  p.setParentid(4);
  p.setPdgtype(5);
  p.setType(KPlus);
  Momentum& m = *p.addMomenta(1).begin();
  m.setE(1.f);
  m.setPz(1.f);
  Properties& pr = *p.addPropertiesList(1).begin();
  pr.setCharge(1);
  pr.setMass(0.5f);

  // Attributes come first and child frames after them: six ints take 24 bytes, the momentum frame
  // 4 + 16, the empty polarization frame 4 and the properties frame 4 + 8, which makes 60.
  const Bytes product = Bytes()
                            .i32(1).i32(2).i32(3).i32(4).i32(5).i32(11)
                            .frame(Bytes().f32(1.f).f32(0.f).f32(0.f).f32(1.f))
                            .empty_frame()
                            .frame(Bytes().i32(1).f32(0.5f));
  ASSERT_EQ(60u, product.size());
  const Bytes product_list = Bytes().i32(1).raw(product);
  const Bytes vertex_body = Bytes().frame(product_list).empty_frame();
  // A reaction has five child frames. The vertex list is the third, and the last two empty ones
  // are appended in the next statement.
  const Bytes reaction_body = Bytes().i32(3).f32(1.f).empty_frame().empty_frame().frame(Bytes().i32(1).raw(vertex_body));
  const Bytes frames = Bytes().empty_frame().empty_frame().frame(Bytes().i32(1).raw(reaction_body.str() + Bytes().empty_frame().empty_frame().str())).empty_frame().empty_frame();
  const std::string expected = record_around(frames);
  const std::string bytes = serialised(record);
  EXPECT_EQ(hex(expected), hex(bytes));
  // Pins the list frame's size word: a count of 4 bytes plus a product of 60 gives 64, and the
  // size word does not count itself.
  EXPECT_NE(std::string::npos, bytes.find(Bytes().i32(64).i32(1).raw(product).str()));

  VORN back;
  ASSERT_TRUE(read_first(bytes, back));
  Product& q = back.getPhysicsEvent(0).getReaction(0).getVertex(0).getProduct(0);
  EXPECT_EQ(KPlus, q.getType());
  EXPECT_EQ(4, q.getParentid());
  EXPECT_EQ(1.f, q.getMomentum().getPz());
  EXPECT_EQ(0, q.getPolarizations().size());
  EXPECT_EQ(0.5f, q.getProperties().getMass());
  EXPECT_EQ(bytes, serialised(back));
}

// The 76 bytes are the size words of 19 empty child frames of 4 bytes each. The hitView frame
// itself is therefore not empty, and reading it back must give one hitView, not none.
TEST(ElementStreamers, HitViewOfEmptyLinksIs76ZeroBytes) {
  VORN record;
  add_event(record).addHitViews(1);
  const std::string expected =
      record_around(Bytes().empty_frame().empty_frame().empty_frame().frame(Bytes().raw(std::string(76, '\0'))).empty_frame());
  EXPECT_EQ(hex(expected), hex(serialised(record)));
  VORN back;
  ASSERT_TRUE(read_first(expected, back));
  EXPECT_EQ(1, back.getPhysicsEvent(0).getHitViews().size());
  EXPECT_EQ(expected, serialised(back));
}

TEST(ElementStreamers, LongAttributeTakesEightBytes) {
  VORN record;
  DircTruthPmtHit& hit = *add_event(record).addHitViews(1).begin()->addDIRCs(1).begin()->addDircTruthPmtHits(1).begin();
  DircTruthPmtHitExtra& extra = *hit.addDircTruthPmtHitExtras(1).begin();
  // The boolean takes a full 4-byte int, so the 8-byte path starts at offset 4 and the body is 4 +
  // 8 + 4 + 4 = 20 bytes. With the list count its frame size is 24.
  extra.setBbrefl(true);
  extra.setPath(-1);
  extra.setRefl(3);
  extra.setT_fixed(2.f);
  const Bytes body = Bytes().i32(1).i64(-1).i32(3).f32(2.f);
  ASSERT_EQ(20u, body.size());
  EXPECT_EQ("ff ff ff ff ff ff ff ff", hex(body.str().substr(4, 8)));
  const std::string bytes = serialised(record);
  EXPECT_NE(std::string::npos, bytes.find(Bytes().i32(24).i32(1).raw(body).str()));
  VORN back;
  ASSERT_TRUE(read_first(bytes, back));
  DircTruthPmtHitExtra& e =
      back.getPhysicsEvent(0).getHitView().getDIRC().getDircTruthPmtHit(0).getDircTruthPmtHitExtra(0);
  EXPECT_EQ(-1, e.getPath());
  EXPECT_EQ(2.f, e.getT_fixed());
}

TEST(ElementStreamers, StringsArePaddedToFourBytes) {
  VORN record;
  PhysicsEvent& event = add_event(record);
  for (const char* text : {"", "abc", "abcd", "abcde"}) event.addDataVersionStrings(1).begin()->setText(text);
  // The length word holds the unpadded length, which lets the reader drop the zero bytes. An empty
  // string is its length word alone, and "abcd" gets no padding. The explicit lengths 4 and 8 are
  // needed because a plain literal would end at its first zero byte.
  const Bytes list = Bytes().i32(4).raw(Bytes().i32(0)).raw(Bytes().i32(3).raw(std::string("abc\0", 4)));
  const Bytes all = Bytes(list).raw(Bytes().i32(4).raw("abcd")).raw(Bytes().i32(5).raw(std::string("abcde\0\0\0", 8)));
  ASSERT_EQ(4u + 4 + 8 + 8 + 12, all.size());
  const std::string expected = record_around(Bytes().frame(all).empty_frame().empty_frame().empty_frame().empty_frame());
  EXPECT_EQ(hex(expected), hex(serialised(record)));
  VORN back;
  ASSERT_TRUE(read_first(expected, back));
  EXPECT_EQ("abcde", back.getPhysicsEvent(0).getDataVersionString(3).getText());
  EXPECT_EQ("", back.getPhysicsEvent(0).getDataVersionString(0).getText());
}

// A boolean member holding 2, NaN payloads and negative zero all travel unchanged.
TEST(ElementStreamers, ValuesComeBackBitForBit) {
  const uint32_t quiet_nan = 0x7FC12345, signalling_nan = 0x7F800001, negative_nan = 0xFFC00000;
  // The NaNs go in as integer words, so no float operation can alter a pattern on the way, such as
  // turning the signalling NaN into a quiet one.
  const Bytes momentum = Bytes().u32(quiet_nan).f32(-0.0f).u32(signalling_nan).u32(negative_nan);
  const Bytes extra = Bytes().i32(2).i64(INT64_MIN).i32(INT32_MIN).f32(-0.0f);
  Bytes hit_view;
  for (int i = 0; i < 7; ++i) hit_view.empty_frame();  // the systems before DIRC
  Bytes pmt_hit = Bytes().f32(1.f).i32(1).i32(1).f32(1.f).f32(1.f).f32(1.f).f32(1.f).frame(Bytes().i32(1).raw(extra));
  // The hit list is the middle one of DIRC's three child frames. With 7 frames before DIRC and 11
  // after it, the hitView has its 19 children.
  hit_view.frame(Bytes().empty_frame().frame(Bytes().i32(1).raw(pmt_hit)).empty_frame());
  for (int i = 0; i < 11; ++i) hit_view.empty_frame();
  Bytes reaction = Bytes().i32(0).u32(negative_nan).frame(Bytes().i32(1).frame(momentum).empty_frame().empty_frame());
  reaction.empty_frame().empty_frame().empty_frame().empty_frame();
  const std::string bytes =
      record_around(Bytes().empty_frame().empty_frame().frame(Bytes().i32(1).raw(reaction)).frame(hit_view).empty_frame());
  VORN record;
  ASSERT_TRUE(read_first(bytes, record));
  PhysicsEvent& e = record.getPhysicsEvent(0);
  const Momentum& m = e.getReaction(0).getBeam().getMomentum();
  EXPECT_EQ(quiet_nan, bits_of(m.getE()));
  EXPECT_EQ(bits_of(-0.0f), bits_of(m.getPx()));
  EXPECT_EQ(signalling_nan, bits_of(m.getPy()));
  EXPECT_TRUE(e.getHitView().getDIRC().getDircTruthPmtHit(0).getDircTruthPmtHitExtra(0).getBbrefl());
  // This comparison also covers values not looked at one by one: the reaction's NaN weight, the
  // momentum's pz and the smallest 64-bit and 32-bit integers.
  EXPECT_EQ(hex(bytes), hex(serialised(record)));  // the boolean 2 is written as 2
  EXPECT_TRUE(std::isnan(from_bits(quiet_nan)));
}

TEST(LinkStreamers, LinkBodies) {
  {
    VORN record;
    Beam& beam = *add_event(record).addReactions(1).begin()->addBeams(1).begin();
    beam.setType(KPlus);
    const std::string bytes = serialised(record);
    // A beam without children is its type and three empty frames, 16 bytes. No count stands
    // between the size and the type 11, as it would in a list.
    EXPECT_NE(std::string::npos, bytes.find(Bytes().i32(16).i32(11).i32(0).i32(0).i32(0).str()));
    Momentum& m = *beam.addMomenta(1).begin();
    m.setE(1.f);
    m.setPz(1.f);
    const std::string with_momentum = serialised(record);
    EXPECT_NE(std::string::npos,
              with_momentum.find(Bytes().i32(11).i32(16).u32(0x3f800000).u32(0).u32(0).u32(0x3f800000).str()))
        << hex(with_momentum);
  }
  {
    // Only the first element of a link is written.
    VORN record;
    Beam& beam = *add_event(record).addReactions(1).begin()->addBeams(1).begin();
    beam.addMomenta(2);
    beam.getMomenta()(0).setE(5.f);
    beam.getMomenta()(1).setE(6.f);
    const std::string bytes = serialised(record);
    VORN back;
    ASSERT_TRUE(read_first(bytes, back));
    Beam& b = back.getPhysicsEvent(0).getReaction(0).getBeam();
    ASSERT_EQ(1, b.getMomenta().size());
    EXPECT_EQ(5.f, b.getMomentum().getE());
  }
}

// A link frame of size 0 or less leaves the link as it was; a non-empty one replaces it.
TEST(LinkStreamers, EmptyAndNegativeFramesLeaveTheLink) {
  for (int size : {0, -4}) {
    // The size word stands alone in the hitView's place with no body behind it, so the word after
    // it is already the event's last frame, even when the size is -4.
    const std::string bytes = record_around(Bytes().empty_frame().empty_frame().empty_frame().i32(size).empty_frame());
    VORN record;
    ASSERT_TRUE(read_first(bytes, record));
    EXPECT_EQ(0, record.getPhysicsEvent(0).getHitViews().size());
  }
}

}  // namespace
