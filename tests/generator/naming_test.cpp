// The naming rules: class names from tags, plurals, getter types, inherited getters, the order
// of the root's pools and the split of the classes into parts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "generate.hpp"
#include "generator_test_paths.hpp"
#include "schema.hpp"

namespace {

using vorngen::Attribute;
using vorngen::Schema;

// Only the first letter changes, so bcalfADCHit keeps its inner capitals, and an empty tag gives
// an empty name.
TEST(Naming, ClassNamesCapitalizeTheTag) {
  const struct {
    const char* tag;
    const char* name;
  } cases[] = {{"cdcStraw", "CdcStraw"}, {"RICH", "RICH"}, {"bcalfADCHit", "BcalfADCHit"}, {"x", "X"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(vorngen::capitalized(c.tag), c.name) << c.tag;
}

TEST(Naming, PluralsAddAnSExceptForTheRuleTable) {
  const struct {
    const char* name;
    const char* plural;
  } cases[] = {
      {"Momentum", "Momenta"},
      {"Properties", "PropertiesList"},
      {"Vertex", "Vertices"},
      {"Reaction", "Reactions"},
      {"Geometry", "Geometrys"},                         // no English plural rules
      {"TrackingErrorMatrix", "TrackingErrorMatrixs"},
      {"Momenta", "Momentas"},                            // the table matches whole names only
      {"momentum", "momentums"},
  };
  // The lookup is case-sensitive: Momentum has an entry in the rule table, while momentum just
  // gets an s.
  for (const auto& c : cases) EXPECT_EQ(vorngen::plural_of(c.name), c.plural) << c.name;
}

TEST(Naming, GetterTypes) {
  const struct {
    const char* value;
    bool typed;
    const char* type;
  } cases[] = {
      {"int", true, "int"},         {"long", true, "int64_t"},        {"float", true, "float"},
      {"boolean", true, "bool"},    {"Particle_t", true, "Particle_t"}, {"string", true, "std::string"},
      {"48", false, "int"},         {"0", false, "int"},              {"2.0", false, "float"},
      {"unbounded", false, "std::string"}, {"1.", false, "std::string"}, {".5", false, "std::string"},
      {"-1", false, "std::string"}, {"", false, "std::string"},
  };
  for (const auto& c : cases) {
    // The typed column serves twice: as the expected answer here and as the flag of the attribute
    // below. A value that names no type is judged by its form: digits alone give int, digits on
    // both sides of a point give float, and the rest, such as -1, 1. and .5, give std::string.
    EXPECT_EQ(vorngen::is_type_name(c.value), c.typed) << c.value;
    const Attribute a{"a", c.value, c.typed};
    EXPECT_EQ(vorngen::getter_type(a), c.type) << c.value;
  }
}

// Inherited getters: every attribute of every element above any occurrence of the class, unless
// the class has its own; ancestors that disagree on the type give the stored int.
TEST(Naming, InheritedGetterTypes) {
  const Schema s = vorngen::parse(
      "<VORN class=\"g\" version=\"1.0\" xmlns=\"x\">\n"
      "  <beam energy=\"float\" type=\"Particle_t\">\n"
      "    <momentum px=\"float\" />\n"
      "  </beam>\n"
      "  <reaction type=\"int\" weight=\"float\">\n"
      "    <momentum px=\"float\" />\n"
      "    <origin t=\"float\" type=\"string\" />\n"
      "  </reaction>\n"
      "  <target type=\"Particle_t\">\n"
      "    <spin s=\"int\" />\n"
      "  </target>\n"
      "</VORN>\n");
  // Collecting into a map makes the comparison independent of the order of the inherited list.
  // Looking up with at() makes an unknown tag throw instead of adding an entry.
  const auto inherited = [&](const char* tag) {
    std::map<std::string, std::string> types;
    for (const auto& i : s.by_tag.at(tag)->inherited) types[i.name] = i.type;
    return types;
  };
  // momentum occurs below beam and below reaction, and gathers from both and from the root. Its
  // energy comes from beam alone and its weight from reaction alone; type is Particle_t in one and
  // int in the other, so it becomes int. The fixed version 1.0 counts as a float, and px is absent
  // because momentum has its own.
  const std::map<std::string, std::string> momentum = {{"class", "std::string"}, {"energy", "float"},
                                                        {"type", "int"},          {"version", "float"},
                                                        {"weight", "float"},      {"xmlns", "std::string"}};
  EXPECT_EQ(inherited("momentum"), momentum);
  EXPECT_EQ(inherited("origin").count("type"), 0u);  // its own attribute
  // target is the only element above spin with a type, so nothing disagrees and the declared type
  // stays.
  EXPECT_EQ(inherited("spin").at("type"), "Particle_t");
  EXPECT_TRUE(inherited("VORN").empty());
}

TEST(Naming, RootPoolsInByteOrderWithTulmContextAtCdcContext) {
  const Schema s = vorngen::parse(
      "<VORN class=\"g\" version=\"1.0\" xmlns=\"x\">\n"
      "  <event maxOccurs=\"unbounded\">\n"
      "    <tulmContext maxOccurs=\"unbounded\" text=\"string\" />\n"
      "    <cdcStraw maxOccurs=\"unbounded\" ring=\"int\" />\n"
      "    <cdcTruth maxOccurs=\"unbounded\" t=\"float\" />\n"
      "    <RICH t=\"float\" />\n"
      "    <zeta t=\"float\" />\n"
      "  </event>\n"
      "</VORN>\n");
  std::string order;
  for (const auto* c : vorngen::pool_order(s)) order += c->tag + " ";
  // Capitals sort before small letters in byte order, so RICH leads. tulmContext is placed as if
  // it were cdcContext, which comes before cdcStraw because C sorts before S.
  EXPECT_EQ(order, "RICH tulmContext cdcStraw cdcTruth event zeta ");
  EXPECT_TRUE(vorngen::held_by_root(s, *s.by_tag.at("event")));
  // zeta has its place in the order although the root does not hold it: it occurs only below
  // event, without maxOccurs.
  EXPECT_FALSE(vorngen::held_by_root(s, *s.by_tag.at("zeta")));
}

TEST(Partition, ConsecutiveNonEmptyRunsCoveringEveryClass) {
  // If the file can't be read the text stays empty, and parse throws on an empty document, so the
  // test can't pass on an empty schema.
  std::ifstream in(VORN_SCHEMA_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const Schema s = vorngen::parse(text.str());
  for (int parts : {1, 2, 7, 12, 131}) {
    const auto runs = vorngen::partition(s, parts);
    ASSERT_EQ(runs.size(), static_cast<size_t>(parts));
    // Counting starts at 1 because classes[0] is the root, which belongs to no run. The index runs
    // on from one part to the next, so a class that is skipped, repeated or out of order shows at
    // once.
    size_t next = 1;
    for (const auto& run : runs) {
      ASSERT_FALSE(run.empty()) << parts;
      for (const auto* c : run) EXPECT_EQ(c, s.classes[next++].get()) << parts;
    }
    EXPECT_EQ(next, s.classes.size()) << parts;
  }
  // The schema has 132 classes, which leaves 131 without the root. 131 parts hold one class each;
  // one part more would have to be empty.
  EXPECT_THROW(vorngen::partition(s, 132), std::runtime_error);
  EXPECT_THROW(vorngen::partition(s, 0), std::runtime_error);
}

TEST(Partition, RunsOfAboutEqualSize) {
  std::ifstream in(VORN_SCHEMA_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const Schema s = vorngen::parse(text.str());
  const auto runs = vorngen::partition(s, 12);
  for (const auto& run : runs) {
    // 131 classes in 12 parts make about 11 each, so these bounds allow roughly five either way.
    EXPECT_GE(run.size(), 6u);
    EXPECT_LE(run.size(), 16u);
  }
}

}  // namespace
