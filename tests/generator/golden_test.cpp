// The sources written for the small schema golden/schema.xml, against the files checked in
// beside it: every change to the generated code shows in their diff.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "generate.hpp"
#include "generator_test_paths.hpp"
#include "schema.hpp"

namespace {

std::string read(const std::string& path) {
  // Binary mode leaves line ends alone, so texts are compared byte for byte. A file that can't be
  // opened gives a text of its own, which an empty source would not match.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// First line where the texts differ, from 1.
int first_difference(const std::string& a, const std::string& b) {
  int line = 1;
  // For "a\nb" and "a\nc" one line feed is passed, giving 2. If one text is the start of the
  // other, the result is the line where the shorter one ends.
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i)
    if (a[i] == '\n') ++line;
  return line;
}

void expect_golden(const std::string& dir, const std::vector<vorngen::Source>& sources) {
  for (const vorngen::Source& source : sources) {
    const std::string path = dir + "/" + source.name;
    const std::string expected = read(path);
    // EXPECT_TRUE keeps both whole texts out of the message, and the loop goes on to report the
    // other files that differ.
    EXPECT_TRUE(source.text == expected)
        << path << " differs from the generator's output from line " << first_difference(source.text, expected)
        << " on.\nIf the change is meant, rewrite the expected files with\n"
           "  cmake --build <build directory> --target generator_golden\nand review their diff.";
  }
}

const vorngen::Schema& golden_schema() {
  // Parsed once, on first use, and shared by both tests.
  static const vorngen::Schema schema = vorngen::parse(read(GOLDEN_DIR "/schema.xml"));
  return schema;
}

TEST(Golden, LibrarySources) {
  const auto sources = vorngen::library_sources(golden_schema(), GOLDEN_PARTS);
  // expect_golden walks only the sources it is given, so a source that is no longer generated
  // shows up in this count alone.
  ASSERT_EQ(sources.size(), 2u + GOLDEN_PARTS);
  expect_golden(GOLDEN_DIR "/library", sources);
}

TEST(Golden, TestkitSources) {
  const auto sources = vorngen::testkit_sources(golden_schema(), GOLDEN_PARTS);
  ASSERT_EQ(sources.size(), 3u + GOLDEN_PARTS);
  expect_golden(GOLDEN_DIR "/testkit", sources);
}

}  // namespace
