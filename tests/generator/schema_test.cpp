// The schema reader: the element table it builds, and its errors on malformed template documents.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "generator_test_paths.hpp"
#include "schema.hpp"

namespace {

using vorngen::Schema;

// Five elements with four different tags: hit occurs below event and again below the root, both
// times as a list, and summary is the one link. The tests below use fixed row indexes, line
// numbers and depths, so an added or moved line changes what they must expect.
const char* const k_document =
    "<VORN class=\"g\" version=\"1.0\" xmlns=\"https://example.org/g\">\n"
    "  <event maxOccurs=\"unbounded\" number=\"int\">\n"
    "    <hit maxOccurs=\"unbounded\" t=\"float\" />\n"
    "    <summary count=\"int\" />\n"
    "  </event>\n"
    "  <hit maxOccurs=\"unbounded\" t=\"float\" />\n"
    "</VORN>\n";

TEST(SchemaReader, OneClassPerTagDefinedByItsFirstOccurrence) {
  const Schema s = vorngen::parse(k_document);
  EXPECT_EQ(s.document, k_document);
  EXPECT_EQ(s.xmlns, "https://example.org/g");
  // Rows hold one entry per element, while classes hold one per tag, in order of first occurrence;
  // the second hit adds a row but no class.
  ASSERT_EQ(s.rows.size(), 5u);
  ASSERT_EQ(s.classes.size(), 4u);
  EXPECT_EQ(s.root().tag, "VORN");
  EXPECT_EQ(s.classes[1]->tag, "event");
  EXPECT_EQ(s.classes[2]->tag, "hit");
  EXPECT_EQ(s.classes[3]->tag, "summary");
  // The later hit row points to the class that the first one, rows[2], defined.
  EXPECT_EQ(s.rows[4]->cls, s.by_tag.at("hit"));
  EXPECT_EQ(s.classes[2]->row, s.rows[2].get());
  // Lines count from 1, and depth counts from 0 at the root, so a hit inside event has depth 2.
  EXPECT_EQ(s.rows[2]->line, 3);
  EXPECT_EQ(s.rows[2]->depth, 2);
}

TEST(SchemaReader, ChildrenAreListsOrLinksByMaxOccurs) {
  const Schema s = vorngen::parse(k_document);
  const auto& event = *s.by_tag.at("event");
  ASSERT_EQ(event.children.size(), 2u);
  EXPECT_EQ(event.children[0].cls->tag, "hit");
  // maxOccurs="unbounded" makes the child a list.
  EXPECT_FALSE(event.children[0].link);
  EXPECT_EQ(event.children[1].cls->tag, "summary");
  EXPECT_TRUE(event.children[1].link);  // no maxOccurs
  EXPECT_TRUE(s.by_tag.at("summary")->held_as_link);
  EXPECT_TRUE(s.by_tag.at("hit")->held_as_list);
  EXPECT_TRUE(s.by_tag.at("hit")->leaf());
  EXPECT_FALSE(event.leaf());
  // The root holds only what its own row holds: the second hit row is a child of the root too.
  ASSERT_EQ(s.root().children.size(), 2u);
  EXPECT_EQ(s.root().children[1].cls->tag, "hit");
}

TEST(SchemaReader, AttributesTypedOrFixed) {
  const Schema s = vorngen::parse(k_document);
  const auto& event = *s.by_tag.at("event");
  ASSERT_EQ(event.attributes.size(), 2u);
  // Attributes keep the order of the document, which the reader requires to be byte order.
  EXPECT_EQ(event.attributes[0]->name, "maxOccurs");
  // "unbounded" names no type, so it is a fixed value; "int" does name one.
  EXPECT_FALSE(event.attributes[0]->typed);
  EXPECT_EQ(event.attributes[1]->name, "number");
  EXPECT_TRUE(event.attributes[1]->typed);
  EXPECT_TRUE(event.has_typed());
  // All three attributes of the root, class, version and xmlns, have fixed values.
  EXPECT_FALSE(s.root().has_typed());
}

TEST(SchemaReader, ReadsTheShippedTemplateDocument) {
  std::ifstream in(VORN_SCHEMA_FILE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const Schema s = vorngen::parse(text.str());
  // Counts the distinct tags, the root included. The limits in the partition tests rest on the
  // same number, so a schema that gains or loses a tag changes both.
  EXPECT_EQ(s.classes.size(), 132u);
  EXPECT_EQ(s.by_tag.at("vertex")->plural, "Vertices");
}

// The line and the message make up the expected error text; what only labels the case in a
// failure.
struct Malformed {
  const char* what;
  std::string document;
  int line;
  const char* message;
};

// A document that parses gives "(no error)", which matches no expected text. Exceptions of other
// kinds are not caught here and fail the test themselves.
std::string error_of(const std::string& document) {
  try {
    vorngen::parse(document);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SchemaReader, MalformedDocumentsNameTheLine) {
  const std::string head = "<VORN class=\"g\" version=\"1.0\" xmlns=\"x\">\n";
  const std::string tail = "</VORN>\n";
  const Malformed cases[] = {
      {"no final line feed", head + "</VORN>", 2, "missing final line feed"},
      {"odd indent", head + "   <a x=\"int\" />\n" + tail, 2, "expected a tag indented by two blanks per level"},
      {"text instead of a tag", head + "  a\n" + tail, 2, "expected a tag indented by two blanks per level"},
      {"blank line", head + "\n" + tail, 2, "expected a tag indented by two blanks per level"},
      {"tab indent", head + "\t<a x=\"int\" />\n" + tail, 2, "expected a tag indented by two blanks per level"},
      {"closing the wrong tag", head + "  <a x=\"int\">\n  </b>\n" + tail, 3, "unexpected closing tag"},
      {"closing at the wrong depth", head + "  <a x=\"int\">\n    </a>\n" + tail, 3, "unexpected closing tag"},
      {"closing what is not open", head + tail + tail, 3, "unexpected closing tag"},
      {"text after a closing tag", head + "  <a x=\"int\">\n  </a> \n" + tail, 3, "unexpected closing tag"},
      {"attribute without a value", head + "  <a x />\n" + tail, 2, "malformed attribute"},
      {"attribute without quotes", head + "  <a x=int />\n" + tail, 2, "malformed attribute"},
      {"unterminated value", head + "  <a x=\"int />\n" + tail, 2, "unterminated attribute value"},
      {"attributes out of order", head + "  <a y=\"int\" x=\"int\" />\n" + tail, 2, "attributes not in byte order"},
      {"attribute given twice", head + "  <a x=\"int\" x=\"int\" />\n" + tail, 2, "attributes not in byte order"},
      {"tag without a name", head + "  < x=\"int\" />\n" + tail, 2, "tag without a name"},
      {"tag not closed", head + "  <a x=\"int\"\n" + tail, 2, "tag does not end in \" />\" or \">\""},
      {"no blank before />", head + "  <a x=\"int\"/>\n" + tail, 2, "tag does not end in \" />\" or \">\""},
      {"child too deep", head + "    <a x=\"int\" />\n" + tail, 2, "tag at the wrong depth"},
      {"second root", head + tail + "<VORN class=\"g\" />\n", 3, "a second root tag"},
      {"unclosed element", head + "  <a x=\"int\">\n", 2, "unclosed tag a"},
      {"root is not VORN", "<ROOT xmlns=\"x\">\n</ROOT>\n", 1, "the root tag must be VORN"},
      {"empty document", "", 1, "the root tag must be VORN"},
      {"root without xmlns", "<VORN class=\"g\">\n</VORN>\n", 1, "the root carries no xmlns"},
      {"list and link of one tag",
       head + "  <a maxOccurs=\"unbounded\" x=\"int\" />\n  <b x=\"int\">\n    <a x=\"int\" />\n  </b>\n" + tail, 4,
       "a is held both as a list and as a link"},
      {"two tags, one class name", head + "  <rich x=\"int\" />\n  <Rich x=\"int\" />\n" + tail, 3,
       "tag Rich gives the class name of tag rich"},
  };
  for (const Malformed& c : cases) {
    const std::string expected = "template document line " + std::to_string(c.line) + ": " + c.message;
    EXPECT_EQ(error_of(c.document), expected) << c.what;
  }
}

}  // namespace
