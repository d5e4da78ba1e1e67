// Plain-text and XML forms of records, and particle names.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <unistd.h>

#include "vorn_s.hpp"
#include "vorn_s_testkit.hpp"

using namespace vorn_s;

namespace {

// The record of the worked example: one event, one data-version string, one reaction whose
// vertex holds one K+ with its momentum, and the vertex's origin.
class Example : public ::testing::Test {
 protected:
  // Each add call makes one element and (0) picks it out of the list returned, so the tree is
  // built from the root down. Fields not set here, such as the product's decayVertex, mech and
  // parentid or the origin's t, vx and vy, must still appear in the expected texts as 0.
  void SetUp() override {
    PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
    event.setEventNo(12);
    event.setRunNo(30000);
    event.addDataVersionStrings(1, -1)(0).setText("sim 4.1");
    Reaction& reaction = event.addReactions(1, -1)(0);
    reaction.setType(0);
    reaction.setWeight(1.0f);
    Vertex& vertex = reaction.addVertices(1, -1)(0);
    Product& product = vertex.addProducts(1, -1)(0);
    product.setId(1);
    // The two codes are independent fields: pdgtype is rendered as the number 321, type by its
    // particle name, K+.
    product.setPdgtype(321);
    product.setType(KPlus);
    Momentum& momentum = product.addMomenta(1, -1)(0);
    momentum.setE(1.5f);
    momentum.setPx(0.1f);
    momentum.setPy(-0.2f);
    momentum.setPz(1.25f);
    vertex.addOrigins(1, -1)(0).setVz(65.0f);
  }

  // The framework builds a new fixture for each test, so no test sees changes made by another.
  VORN record;
};

// Attributes follow a fixed order, not the order of the setters: id is set first, yet decayVertex
// is printed before it. Each level indents by two spaces, and an element that can have no children
// closes itself. The namespace is read from the record, so its value is not pinned here.
TEST_F(Example, XmlForm) {
  const std::string expected =
      "<VORN class=\"s\" version=\"1\" xmlns=\"" + record.getXmlns() + "\">\n"
      "  <physicsEvent eventNo=\"12\" runNo=\"30000\">\n"
      "    <dataVersionString text=\"sim 4.1\" />\n"
      "    <reaction type=\"0\" weight=\"1\">\n"
      "      <vertex>\n"
      "        <product decayVertex=\"0\" id=\"1\" mech=\"0\" parentid=\"0\" pdgtype=\"321\" type=\"K+\">\n"
      "          <momentum E=\"1.5\" px=\"0.1\" py=\"-0.2\" pz=\"1.25\" />\n"
      "        </product>\n"
      "        <origin t=\"0\" vx=\"0\" vy=\"0\" vz=\"65\" />\n"
      "      </vertex>\n"
      "    </reaction>\n"
      "  </physicsEvent>\n"
      "</VORN>\n";
  EXPECT_EQ(record.toXML(0), expected);
}

// The same tree without closing tags. Only strings are quoted; the particle name K+ stands bare,
// and the root's class, version and xmlns are left out.
TEST_F(Example, PlainTextForm) {
  const std::string expected =
      "VORN\n"
      "  physicsEvent eventNo=12 runNo=30000\n"
      "    dataVersionString text=\"sim 4.1\"\n"
      "    reaction type=0 weight=1\n"
      "      vertex\n"
      "        product decayVertex=0 id=1 mech=0 parentid=0 pdgtype=321 type=K+\n"
      "          momentum E=1.5 px=0.1 py=-0.2 pz=1.25\n"
      "        origin t=0 vx=0 vy=0 vz=65\n";
  EXPECT_EQ(record.toString(0), expected);
}

// An element at depth d below the one rendered starts at column indent + 2d, or at 0 if that is
// negative. With -1 the vertex is at 0, the product at 1 and the momentum at 3; with -2 they are
// at 0, 0 and 2. A positive indent moves the top element too.
TEST_F(Example, NegativeIndentsShiftOnlyTheChildren) {
  Vertex& vertex = record.getReactions()(0).getVertex(0);
  EXPECT_EQ(vertex.toXML(-1).substr(0, 18), "<vertex>\n <product");
  EXPECT_NE(vertex.toXML(-1).find("\n   <momentum"), std::string::npos);
  EXPECT_EQ(vertex.toString(-2), "vertex\nproduct decayVertex=0 id=1 mech=0 parentid=0 pdgtype=321 type=K+\n"
                                 "  momentum E=1.5 px=0.1 py=-0.2 pz=1.25\norigin t=0 vx=0 vy=0 vz=65\n");
  EXPECT_EQ(vertex.getProduct(0).toXML(4).substr(0, 13), "    <product ");
  // The namespace belongs to the root's tag; an element rendered by itself does not repeat it.
  EXPECT_EQ(vertex.getProduct(0).toXML(4).find("xmlns"), std::string::npos);
}

// An element type that can hold children keeps its opening and closing lines even when it has
// none, while trackID, which has only attributes, is a single self-closed tag.
TEST(Text, EmptyElements) {
  VORN record;
  EXPECT_EQ(record.toXML(0), "<VORN class=\"s\" version=\"1\" xmlns=\"" + record.getXmlns() + "\">\n</VORN>\n");
  EXPECT_EQ(record.toString(0), "VORN\n");
  Reaction& reaction = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0);
  Vertex& vertex = reaction.addVertices(1, -1)(0);
  EXPECT_EQ(vertex.toXML(0), "<vertex>\n</vertex>\n");
  EXPECT_EQ(vertex.toString(0), "vertex\n");
  TrackID& id = record.getPhysicsEvent(0).addHitViews(1, -1)(0).addCentralDCs(1, -1)(0).addCdcTruthPoints(1, -1)(0).addTrackIDs(1, -1)(0);
  id.setItrack(3);
  EXPECT_EQ(id.toXML(0), "<trackID itrack=\"3\" />\n");
  EXPECT_EQ(id.toString(0), "trackID itrack=3\n");
}

// No setter is called for version or tunit: they are constants of the element type, written in XML
// and omitted from plain text. An ordinary attribute left unset, such as the subsystem's tsync, is
// written as 0 in both.
TEST(Text, FixedAttributesInTheXmlFormOnly) {
  VORN record;
  PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
  HitView& hits = event.addHitViews(1, -1)(0);
  EXPECT_EQ(hits.toXML(0), "<hitView version=\"2\">\n</hitView>\n");
  EXPECT_EQ(hits.toString(0), "hitView\n");
  EXPECT_EQ(event.addReconViews(1, -1)(0).toXML(0), "<reconView version=\"1\">\n</reconView>\n");
  RFtime& rf = hits.addRFtimes(1, -1)(0);
  rf.setJtag("a");
  rf.setTsync(2.0f);
  RFsubsystem& sub = rf.addRFsubsystems(1, -1)(0);
  sub.setJtag("b");
  EXPECT_EQ(rf.toXML(0),
            "<RFtime jtag=\"a\" tsync=\"2\" tunit=\"ns\">\n"
            "  <RFsubsystem jtag=\"b\" tsync=\"0\" tunit=\"ns\" />\n"
            "</RFtime>\n");
  EXPECT_EQ(rf.toString(0), "RFtime jtag=\"a\" tsync=2\n  RFsubsystem jtag=\"b\" tsync=0\n");
  // The indent applies to the closing tag as well as the opening one.
  EXPECT_EQ(hits.addCentralDCs(1, -1)(0).toXML(2), "  <centralDC>\n  </centralDC>\n");
}

struct FloatCase {
  float value;
  const char* text;
};

// The framework finds this by argument-dependent lookup and uses it to show a failing parameter,
// so it must stay in the namespace of FloatCase.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << "E=" << c.text; }

// A test name from a text: letters and digits kept, "-" spelt out, anything else an underscore.
std::string name_of(const std::string& text) {
  // Test names may hold only letters, digits and underscores and must differ within a suite.
  // "-0.2" becomes "minus_0_2" and "1e+06" becomes "1e_06"; spelling out the minus keeps "-0"
  // apart from "0" and "-nan" apart from "nan".
  std::string name;
  for (char c : text) {
    if (c == '-')
      name += "minus_";
    else
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, DefaultStreamFormat) {
  VORN record;
  Momentum& m = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addBeams(1, -1)(0).addMomenta(1, -1)(0);
  m.setE(GetParam().value);
  const std::string text = GetParam().text;
  EXPECT_EQ(m.toString(0), "momentum E=" + text + " px=0 py=0 pz=0\n");
  EXPECT_EQ(m.toXML(0), "<momentum E=\"" + text + "\" px=\"0\" py=\"0\" pz=\"0\" />\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, FloatText,
    ::testing::Values(FloatCase{1.0f, "1"}, FloatCase{0.1f, "0.1"}, FloatCase{2.5f, "2.5"}, FloatCase{65.0f, "65"},
                      FloatCase{-0.2f, "-0.2"}, FloatCase{123456.7f, "123457"}, FloatCase{999999.7f, "1e+06"},
                      FloatCase{1234567.0f, "1.23457e+06"}, FloatCase{0.0001f, "0.0001"},
                      FloatCase{0.00001f, "1e-05"}, FloatCase{0.0f, "0"}, FloatCase{-0.0f, "-0"},
                      FloatCase{std::numeric_limits<float>::infinity(), "inf"},
                      FloatCase{-std::numeric_limits<float>::infinity(), "-inf"},
                      FloatCase{std::numeric_limits<float>::quiet_NaN(), "nan"},
                      FloatCase{-std::numeric_limits<float>::quiet_NaN(), "-nan"}),
    [](const auto& info) { return name_of(info.param.text); });

TEST(Text, BooleansLongsAndParticleNames) {
  VORN record;
  HitView& hits = record.addPhysicsEvents(1, -1)(0).addHitViews(1, -1)(0);
  CdcTruthPoint& point = hits.addCentralDCs(1, -1)(0).addCdcTruthPoints(1, -1)(0);
  // The neighbouring attributes are part of the search text, so this checks the order and the
  // separating spaces along with the word for the boolean.
  EXPECT_NE(point.toString(0).find(" phi=0 primary=false ptype=0 "), std::string::npos);
  point.setPrimary(true);
  EXPECT_NE(point.toXML(0).find(" phi=\"0\" primary=\"true\" ptype=\"0\" "), std::string::npos);

  DircTruthPmtHitExtra& extra = hits.addDIRCs(1, -1)(0).addDircTruthPmtHits(1, -1)(0).addDircTruthPmtHitExtras(1, -1)(0);
  // The smallest 64-bit value has no positive counterpart in its type, so formatting that negates
  // first would overflow.
  extra.setPath(std::numeric_limits<int64_t>::min());
  extra.setBbrefl(true);
  EXPECT_EQ(extra.toString(0), "dircTruthPmtHitExtra bbrefl=true path=-9223372036854775808 refl=0 t_fixed=0\n");

  Beam& beam = record.getPhysicsEvent(0).addReactions(1, -1)(0).addBeams(1, -1)(0);
  beam.setType(PiPlus);
  EXPECT_EQ(beam.toString(0), "beam type=Pi+\n");
  // A code outside the enumeration must give the name Unknown rather than an index before the
  // start of a name table.
  beam.setType(static_cast<Particle_t>(-5));
  EXPECT_EQ(beam.toXML(0), "<beam type=\"Unknown\">\n</beam>\n");
}

TEST(Text, StringsRawInPlainTextAndEscapedInXml) {
  VORN record;
  DataVersionString& s = record.addPhysicsEvents(1, -1)(0).addDataVersionStrings(1, -1)(0);
  EXPECT_EQ(s.toXML(0), "<dataVersionString text=\"\" />\n");
  // The text up to the newline has 12 characters. The zero byte is appended as a separate string,
  // because a string made from a literal alone would end there.
  const std::string raw = std::string("a&b<c>d\"e'f\n", 12) + std::string(1, '\0') + "g";
  s.setText(raw);
  EXPECT_EQ(s.toString(0), "dataVersionString text=\"" + raw + "\"\n");
  // Only &, <, > and the double quote are replaced; the apostrophe, the newline and the zero byte
  // pass through unchanged, and the text after the zero byte must not be lost.
  EXPECT_EQ(s.toXML(0), "<dataVersionString text=\"a&amp;b&lt;c&gt;d&quot;e'f\n" + std::string(1, '\0') + "g\" />\n");
}

struct ParticleCase {
  int code;
  const char* name;
};

void PrintTo(const ParticleCase& c, std::ostream* os) { *os << c.code << " is " << c.name; }

class ParticleNames : public ::testing::TestWithParam<ParticleCase> {};

TEST_P(ParticleNames, DisplayName) {
  // Compares the characters, not the pointers, so it does not matter where the name is stored.
  EXPECT_STREQ(ParticleType(static_cast<Particle_t>(GetParam().code)), GetParam().name);
}

// Besides named codes, the cases take unnamed codes inside the range, such as 36 and 175, and both
// sides of its ends: 194 is named and 195 is not, and -1 and the smallest int cover negative
// codes.
INSTANTIATE_TEST_SUITE_P(
    Codes, ParticleNames,
    ::testing::Values(ParticleCase{11, "K+"}, ParticleCase{1, "Photon"}, ParticleCase{194, "AntiD0"},
                      ParticleCase{0, "Unknown"}, ParticleCase{36, "Unknown"}, ParticleCase{41, "Unknown"},
                      ParticleCase{50, "Unknown"}, ParticleCase{60, "Unknown"}, ParticleCase{113, "Unknown"},
                      ParticleCase{162, "Unknown"}, ParticleCase{175, "Unknown"}, ParticleCase{181, "Unknown"},
                      ParticleCase{195, "Unknown"}, ParticleCase{-1, "Unknown"},
                      ParticleCase{std::numeric_limits<int>::min(), "Unknown"}, ParticleCase{182, "Delta++"},
                      ParticleCase{168, "antiK*(892)0"}, ParticleCase{103, "Cesium"}, ParticleCase{104, "Samerium"},
                      ParticleCase{108, "Platium"}, ParticleCase{67, "Carbon"}, ParticleCase{49, "Helium-3"},
                      ParticleCase{33, "Omega"}, ParticleCase{8, "Pi+"}, ParticleCase{112, "Uranium"},
                      ParticleCase{163, "a0(980)"}, ParticleCase{193, "LambdaC"}),
    [](const auto& info) { return name_of(std::to_string(info.param.code)); });

// A view whose count no longer agrees with its run, as a stale copy can be.
class ShortCounted : public ProductList {
 public:
  // Only the copied view's count is lowered; the elements stay linked as they were, and the list
  // it was copied from keeps its own count.
  explicit ShortCounted(const ProductList& list) : ProductList(list) { m_size -= 1; }
};

// Two products are linked but the view claims one, so rendering must throw when the run goes on
// past the count. FAIL() in each try block catches a call that returns normally, and it ends the
// test there.
TEST(Text, ListGuardRefusesARunLongerThanItsCount) {
  VORN record;
  Vertex& vertex = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addVertices(1, -1)(0);
  vertex.addProducts(2, -1);
  ShortCounted broken(vertex.getProducts());
  try {
    broken.toXML(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vorn_s::toXML error - list improperly terminated!");
  }
  try {
    broken.toString(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vorn_s::toString error - list improperly terminated!");
  }
  // The intact list still renders both products, so the refusals above came from the view's count.
  // Only the length is compared.
  EXPECT_EQ(vertex.getProducts().toString(0).size(), 2 * std::string("product decayVertex=0 id=0 mech=0 parentid=0 pdgtype=0 type=Unknown\n").size());
}

// The smallest int cannot be negated within int, so the indent arithmetic must cope with it; the
// vertex still starts at column 0.
TEST(Text, IndentNearTheLargestIntDoesNotWrap) {
  VORN record;
  Vertex& vertex = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addVertices(1, -1)(0);
  EXPECT_EQ(vertex.toString(std::numeric_limits<int>::min()), "vertex\n");
}

// Lines of the plain form: one per element of the record.
int elements(VORN& record) {
  // Starts at 1 for the record's own line, then adds the number of elements in each pool; the tags
  // are not needed.
  int n = 1;
  for (const auto& [tag, size] : testkit::pool_sizes(record)) n += size;
  return n;
}

// Counting newlines counts elements only because plain values never put a newline into a string.
// The two names searched for in the XML are schema terms that must not leak out as attributes.
TEST(Text, FullRecordInBothForms) {
  VORN record;
  testkit::Values values(7, /*plain=*/true);
  testkit::populate(record, values, 2);
  const std::string plain = record.toString(0);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), elements(record));
  const std::string xml = record.toXML(0);
  EXPECT_EQ(xml.find("minOccurs"), std::string::npos);
  EXPECT_EQ(xml.find("maxOccurs"), std::string::npos);
}

// The shell returns a nonzero status if the command is absent, so this also works where the tool
// is not installed.
bool have_xmllint() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

// The XML form, strings holding markup characters included, is accepted by a real parser.
TEST(Text, XmlFormIsWellFormed) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  VORN record;
  testkit::Values values(11, /*plain=*/true);
  testkit::populate(record, values, 2);
  // Plain values contain no markup characters, so two strings are overwritten with some to make
  // the parser depend on the escaping.
  record.getPhysicsEvent(0).getDataVersionString(0).setText("a < b && c > \"d\"");
  record.getReactions()(0).getUserData(0).setDescription("<script>alert(\"x\")</script>");
  char path[] = "/tmp/vorn_xml_XXXXXX";
  // mkstemp writes the chosen name over the X's, so path has to be a writable array. It also
  // creates the file, whose descriptor is closed because the stream below opens it by name.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint reads it.
  std::ofstream(path) << record.toXML(0);
  // A non-fatal check, so that the file is still removed when the parser rejects it.
  EXPECT_EQ(std::system((std::string("xmllint --noout ") + path).c_str()), 0);
  std::remove(path);
}

}  // namespace

namespace {

// A beam's momentum is a link: two elements can be added and size() reports 2, yet only the first
// is rendered. This must hold through a reference to the list type as well as from the beam
// itself, and no exception is expected despite the longer run.
TEST(Text, ALinkReachedAsAListRendersOnlyItsFirstElement) {
  VORN record;
  Beam& beam = record.addPhysicsEvents(1, -1)(0).addReactions(1, -1)(0).addBeams(1, -1)(0);
  beam.addMomenta(2, -1);
  const MomentumList& as_list = beam.getMomenta();
  EXPECT_EQ(as_list.size(), 2);
  EXPECT_EQ(as_list.toString(2), "  momentum E=0 px=0 py=0 pz=0\n");
  EXPECT_EQ(as_list.toXML(0), "<momentum E=\"0\" px=\"0\" py=\"0\" pz=\"0\" />\n");
  EXPECT_EQ(beam.toString(0), "beam type=Unknown\n  momentum E=0 px=0 py=0 pz=0\n");
}

}  // namespace
