// Header matching: files written under another version of the schema are read by the file's
// own header, frames of unknown or differing elements skipped.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace streams_test;

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A record of one physics event holding one reaction whose beam frame is `beam_body`.
std::string record_with_beam(const Bytes& beam_body) {
  Bytes reaction = Bytes().i32(7).f32(0.5f).frame(beam_body).empty_frame().empty_frame().empty_frame().empty_frame();
  Bytes event = Bytes().i32(1).i32(2).empty_frame().empty_frame().frame(Bytes().i32(1).raw(reaction));
  event.empty_frame().empty_frame();
  return record_of_events(Bytes().i32(1).raw(event));
}

const std::string k_beam_polarization = "        <polarization Px=\"float\" Py=\"float\" Pz=\"float\" minOccurs=\"0\" />\n";
const std::string k_beam_properties = "        <properties charge=\"int\" mass=\"float\" />\n";
const std::string k_beam_momentum = "        <momentum E=\"float\" px=\"float\" py=\"float\" pz=\"float\" />\n";

TEST(HeaderMatching, CompiledHeaderReadsWithoutWarnings) {
  VORN record;
  record.addPhysicsEvents(1).begin()->setEventNo(9);
  testing::internal::CaptureStderr();
  VORN back;
  ASSERT_TRUE(read_first(serialised(record), back));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(9, back.getPhysicsEvent(0).getEventNo());
}

TEST(HeaderMatching, RootAttributesAreNotCompared) {
  const std::string h = header();
  const std::string other = "<VORN class=\"s\" version=\"2.0\" xmlns=\"http://elsewhere.example/vorn\">" + h.substr(h.find('\n'));
  std::istringstream in(other + worked_record().str());
  testing::internal::CaptureStderr();
  istream is(in);
  VORN record;
  ASSERT_TRUE(bool(is >> record));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(17, record.getPhysicsEvent(0).getEventNo());
}

// The beam of this file has no polarization and a spin the compiled schema does not know: the
// spin frame is skipped, polarization stays empty, the rest is read.
TEST(HeaderMatching, UnknownElementIsSkippedAndMissingOneStaysEmpty) {
  const std::string h = replaced(header(), k_beam_polarization, "        <spin helicity=\"int\" minOccurs=\"0\" />\n");
  Bytes beam = Bytes().i32(11).frame(Bytes().f32(4.f).f32(1.f).f32(2.f).f32(3.f)).frame(Bytes().i32(-1));
  beam.frame(Bytes().i32(1).f32(0.5f));
  ASSERT_EQ(44u, beam.size());
  std::istringstream in(h + record_with_beam(beam));
  testing::internal::CaptureStderr();
  istream is(in);
  VORN record;
  ASSERT_TRUE(bool(is >> record));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  Reaction& reaction = record.getPhysicsEvent(0).getReaction(0);
  EXPECT_EQ(7, reaction.getType());
  Beam& b = reaction.getBeam();
  EXPECT_EQ(KPlus, b.getType());
  EXPECT_EQ(4.f, b.getMomentum().getE());
  EXPECT_EQ(3.f, b.getMomentum().getPz());
  EXPECT_EQ(0, b.getPolarizations().size());
  EXPECT_EQ(1, b.getProperties().getCharge());
  EXPECT_EQ(0.5f, b.getProperties().getMass());
}

// An attribute of another type: one warning per reading thread, and the element is skipped.
TEST(HeaderMatching, MismatchedTagIsReportedOncePerThreadAndSkipped) {
  const std::string file_tag = "        <properties charge=\"int\" mass=\"double\" />\n";
  const std::string h = replaced(header(), k_beam_properties, file_tag);
  Bytes beam = Bytes().i32(11).frame(Bytes().f32(4.f).f32(1.f).f32(2.f).f32(3.f)).empty_frame();
  beam.frame(Bytes().i32(1).raw(std::string(8, '\x3f')));
  const std::string records = record_with_beam(beam) + record_with_beam(beam);
  const std::string warning =
      "vorn_s::istream::collide warning:\ntag properties in input file does not match c++ header vorn_s\n"
      "  input file: <properties charge=\"int\" mass=\"double\" />\n"
      "  c++ header: <properties charge=\"int\" mass=\"float\" />\n"
      "  === Tag properties will be ignored, rebuild to cure the problem ===\n";
  std::istringstream in(h + records);
  testing::internal::CaptureStderr();
  istream is(in);
  EXPECT_EQ(warning, testing::internal::GetCapturedStderr());  // at construction

  testing::internal::CaptureStderr();
  VORN first;
  ASSERT_TRUE(bool(is >> first));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, first.getPhysicsEvent(0).getReaction(0).getBeam().getPropertiesList().size());
  EXPECT_EQ(4.f, first.getPhysicsEvent(0).getReaction(0).getBeam().getMomentum().getE());

  testing::internal::CaptureStderr();
  std::thread other([&] {
    VORN second;
    EXPECT_TRUE(bool(is >> second));
    EXPECT_EQ(0, second.getPhysicsEvent(0).getReaction(0).getBeam().getPropertiesList().size());
  });
  other.join();
  EXPECT_EQ(warning, testing::internal::GetCapturedStderr());  // the other thread's first read
}

// The blanks and slashes where two tags first differ are not compared.
TEST(HeaderMatching, TagEndingsAreTolerated) {
  const std::string tight = "        <momentum E=\"float\" px=\"float\" py=\"float\" pz=\"float\"/>\n";
  const std::string open =
      "        <momentum E=\"float\" px=\"float\" py=\"float\" pz=\"float\">\n        </momentum>\n";
  for (const std::string& line : {tight, open}) {
    const std::string h = replaced(header(), k_beam_momentum, line);
    Bytes beam = Bytes().i32(11).frame(Bytes().f32(4.f).f32(1.f).f32(2.f).f32(3.f)).empty_frame().empty_frame();
    std::istringstream in(h + record_with_beam(beam));
    testing::internal::CaptureStderr();
    istream is(in);
    VORN record;
    ASSERT_TRUE(bool(is >> record));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(2.f, record.getPhysicsEvent(0).getReaction(0).getBeam().getMomentum().getPy());
  }
}

// Indentation gives the levels: at four blanks per level no child of the root is found.
TEST(HeaderMatching, WiderIndentationSkipsEverything) {
  std::string h;
  std::istringstream lines(header());
  for (std::string line; std::getline(lines, line);) {
    const size_t blanks = line.find_first_not_of(' ');
    h += std::string(blanks, ' ') + line + "\n";
  }
  std::istringstream in(h + worked_record().str() + worked_record(4, 5).str());
  testing::internal::CaptureStderr();
  istream is(in);
  VORN record;
  ASSERT_TRUE(bool(is >> record));
  EXPECT_EQ(0, record.getPhysicsEvents().size());
  ASSERT_TRUE(bool(is >> record));
  EXPECT_FALSE(bool(is >> record));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A header without the root's children has bodies without frames; one with the geometry alone
// has records of a 4-byte body.
TEST(HeaderMatching, HeadersWithoutTheRootsChildren) {
  const std::string h = header();
  const std::string first_line = h.substr(0, h.find('\n') + 1);
  const std::string geometry_line = h.substr(first_line.size(), h.find('\n', first_line.size()) + 1 - first_line.size());
  {
    std::istringstream in(first_line + "</VORN>\n" + Bytes().i32(3).raw("abc").str());
    istream is(in);
    VORN record;
    record.addPhysicsEvents(1);
    ASSERT_TRUE(bool(is >> record));
    EXPECT_EQ(0, record.getPhysicsEvents().size());
    EXPECT_FALSE(bool(is >> record));
  }
  {
    const Bytes records = Bytes().frame(Bytes().empty_frame()).frame(Bytes().frame(Bytes().str("a").str("b").str("c")));
    std::istringstream in(first_line + geometry_line + "</VORN>\n" + records.str());
    istream is(in);
    VORN record;
    ASSERT_TRUE(bool(is >> record));
    EXPECT_EQ(0, record.getGeometrys().size());
    ASSERT_TRUE(bool(is >> record));
    EXPECT_EQ("c", record.getGeometry().getMd5smear());
  }
}

TEST(HeaderMatching, TagWithoutAttributeIsAFormatError) {
  const std::string compiled = "    <hitView minOccurs=\"0\" version=\"2.0\">\n";
  const std::string h = replaced(header(), compiled, "    <hitView>\n");
  std::istringstream in(h);
  testing::internal::CaptureStderr();
  expect_error([&] { istream is(in); },
               "vorn_s::istream::getEndTag error - bad header format\n   tag <hitView> at position " +
                   std::to_string(h.find("    <hitView>")) + "\n   end tag </hitView>> not found.\n");
  // Its name takes in the ">", so no compiled child has it: no mismatch is reported.
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(HeaderMatching, TagNotClosedIsAFormatError) {
  const std::string h = header();
  const size_t end = h.rfind("</VORN>");
  const std::string broken = h.substr(0, end) + "  <extra a=\"1 />\n</VORN>\n";
  std::istringstream in(broken);
  expect_error([&] { istream is(in); }, "vorn_s::istream::getTag error - bad header format\n   tag <extra a=\"1 />\n</VORN>\n at position " +
                                             std::to_string(end) + "\n");
}

// A child listed twice: both frames go to the same list, and the last non-empty one wins.
TEST(HeaderMatching, ChildListedTwice) {
  const std::string tulm = "    <tulmContext maxOccurs=\"unbounded\" minOccurs=\"0\" text=\"string\" />\n";
  const std::string h = replaced(header(), tulm, tulm + tulm);
  auto record = [](const Bytes& first, const Bytes& second) {
    Bytes event = Bytes().i32(1).i32(2).empty_frame().frame(first).frame(second);
    event.empty_frame().empty_frame().empty_frame();
    return record_of_events(Bytes().i32(1).raw(event)).str();
  };
  const Bytes one = Bytes().i32(1).str("first");
  const Bytes two = Bytes().i32(1).str("second");
  std::istringstream in(h + record(one, two) + record(one, Bytes()));
  istream is(in);
  VORN r;
  ASSERT_TRUE(bool(is >> r));
  ASSERT_EQ(1, r.getPhysicsEvent(0).getTulmContexts().size());
  EXPECT_EQ("second", r.getPhysicsEvent(0).getTulmContext(0).getText());
  ASSERT_TRUE(bool(is >> r));
  ASSERT_EQ(1, r.getPhysicsEvent(0).getTulmContexts().size());
  EXPECT_EQ("first", r.getPhysicsEvent(0).getTulmContext(0).getText());
}

// The children of a file's element are read in the file's order into the compiled members.
TEST(HeaderMatching, ChildrenInAnotherOrder) {
  const std::string h = replaced(header(), k_beam_momentum + k_beam_polarization + k_beam_properties,
                                 k_beam_properties + k_beam_momentum + k_beam_polarization);
  Bytes beam = Bytes().i32(11).frame(Bytes().i32(-1).f32(0.25f)).frame(Bytes().f32(4.f).f32(1.f).f32(2.f).f32(3.f));
  beam.empty_frame();
  std::istringstream in(h + record_with_beam(beam));
  istream is(in);
  VORN r;
  ASSERT_TRUE(bool(is >> r));
  Beam& b = r.getPhysicsEvent(0).getReaction(0).getBeam();
  EXPECT_EQ(-1, b.getProperties().getCharge());
  EXPECT_EQ(0.25f, b.getProperties().getMass());
  EXPECT_EQ(1.f, b.getMomentum().getPx());
}

// A file child off the level of the compiled children is no child the compiled element has: it
// is skipped without a warning, also beyond the columns that a tag's level is counted from.
TEST(HeaderMatching, ChildrenOffTheCompiledLevelAreSkippedSilently) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two blanks more", "  " + k_beam_momentum},
      {"beyond the counted columns", std::string(5000, ' ') + k_beam_momentum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string h = replaced(header(), k_beam_momentum, c.second);
    Bytes beam = Bytes().i32(11).frame(Bytes().f32(4.f).f32(1.f).f32(2.f).f32(3.f)).empty_frame();
    beam.frame(Bytes().i32(1).f32(0.5f));
    std::istringstream in(h + record_with_beam(beam));
    testing::internal::CaptureStderr();
    istream is(in);
    VORN record;
    ASSERT_TRUE(bool(is >> record));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    Beam& b = record.getPhysicsEvent(0).getReaction(0).getBeam();
    EXPECT_EQ(0, b.getMomenta().size());
    EXPECT_EQ(1, b.getProperties().getCharge());
  }
}

// An element listed twice is matched twice, each time with the children its own declaration
// lists, and a child found late in the compiled order is found again for a later sibling.
TEST(HeaderMatching, ElementListedTwiceKeepsEachDeclarationsChildren) {
  const std::string h = header();
  const size_t event_at = h.find("  <physicsEvent ");
  const std::string event_line = h.substr(event_at, h.find('\n', event_at) + 1 - event_at);
  const std::string only_contexts = event_line +
                                    "    <tulmContext maxOccurs=\"unbounded\" minOccurs=\"0\" text=\"string\" />\n"
                                    "    <dataVersionString maxOccurs=\"unbounded\" minOccurs=\"0\" text=\"string\" />\n"
                                    "  </physicsEvent>\n";
  const std::string twice = h.substr(0, event_at) + only_contexts + h.substr(event_at);

  // Root frames: geometry, the first physicsEvent list (tulmContext, dataVersionString), the
  // second one (the compiled children).
  auto record = [](const Bytes& first, const Bytes& second) {
    return Bytes().frame(Bytes().empty_frame().frame(first).frame(second)).str();
  };
  const Bytes first = Bytes().i32(1).i32(5).i32(6).frame(Bytes().i32(1).str("ctx")).frame(Bytes().i32(1).str("v1"));
  const Bytes second = Bytes().i32(1).raw(physics_event_body(17, 3));
  std::istringstream in(twice + record(first, second) + record(first, Bytes()));
  testing::internal::CaptureStderr();
  istream is(in);
  VORN r;
  ASSERT_TRUE(bool(is >> r));
  EXPECT_EQ(17, r.getPhysicsEvent(0).getEventNo());
  EXPECT_EQ(0, r.getPhysicsEvent(0).getTulmContexts().size());
  ASSERT_TRUE(bool(is >> r));
  PhysicsEvent& e = r.getPhysicsEvent(0);
  EXPECT_EQ(5, e.getEventNo());
  EXPECT_EQ("ctx", e.getTulmContext(0).getText());
  EXPECT_EQ("v1", e.getDataVersionString(0).getText());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
