// The compiled template document: the bytes every data file starts with.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_test_paths.hpp"
#include "vorn_s.hpp"

namespace {

// getline drops the newline and yields no extra entry after a final one, so a text of 230 lines
// that each end in a newline gives 230 entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives the index of the first line equal to the text, indentation included, or lines.size() when
// there is none, so a result must be checked before it is used as an index.
size_t find_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) - lines.begin();
}

TEST(Document, IsTheSchemaFileByteForByte) {
  std::ifstream file(VORN_SCHEMA_FILE, std::ios::binary);
  ASSERT_TRUE(file);
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_EQ(vorn_s::VORN::DocumentString(), text.str());
}

TEST(Document, SizeAndLines) {
  const std::string doc = vorn_s::VORN::DocumentString();
  const vorn_s::VORN record;
  // The fixed number counts everything except the namespace, whose length is added from the
  // record, so the sum holds for a URI of whatever length.
  EXPECT_EQ(doc.size(), 14952u + record.getXmlns().size());
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 230);
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  EXPECT_EQ(doc.find('\t'), std::string::npos);
  EXPECT_EQ(doc.find('\0'), std::string::npos);
  for (const std::string& line : lines_of(doc)) {
    EXPECT_FALSE(line.empty());
    EXPECT_NE(line.back(), ' ') << line;
  }
}

TEST(Document, FirstAndLastLines) {
  const std::vector<std::string> lines = lines_of(vorn_s::VORN::DocumentString());
  ASSERT_EQ(lines.size(), 230u);
  const vorn_s::VORN record;
  EXPECT_EQ(lines.front(), "<VORN class=\"s\" version=\"1.0\" xmlns=\"" + record.getXmlns() + "\">");
  EXPECT_EQ(lines.back(), "</VORN>");
}

TEST(Document, NamespaceIsAnAbsoluteUriWithPathVorn) {
  const std::string uri = vorn_s::VORN().getXmlns();
  const size_t scheme = uri.find("://");
  ASSERT_NE(scheme, std::string::npos);
  EXPECT_EQ(uri.substr(uri.find('/', scheme + 3)), "/vorn");
}

TEST(Document, FourSubtreesCloseAfterTheLastRow) {
  const std::vector<std::string> lines = lines_of(vorn_s::VORN::DocumentString());
  const size_t last_row = find_line(lines, "        <TrackingErrorMatrix Ncols=\"int\" Nrows=\"int\" type=\"string\" vals=\"string\" />");
  // The row is followed by exactly four closing tags, hence 5 from the end. The check is an ASSERT
  // because a missing row would give lines.size() and the indexes below would run past the vector.
  ASSERT_EQ(last_row, lines.size() - 5);
  EXPECT_EQ(lines[last_row + 1], "      </tracktimebased>");
  EXPECT_EQ(lines[last_row + 2], "    </reconView>");
  EXPECT_EQ(lines[last_row + 3], "  </physicsEvent>");
  EXPECT_EQ(lines[last_row + 4], "</VORN>");
}

TEST(Document, DeepestLineIsFdcDigihit) {
  const std::vector<std::string> lines = lines_of(vorn_s::VORN::DocumentString());
  size_t deepest = 0;
  // The column of the first '<' is the indentation. A line without one would give npos, which the
  // maximum would keep, so the comparison with 14 would fail.
  for (const std::string& line : lines) deepest = std::max(deepest, line.find('<'));
  EXPECT_EQ(deepest, 14u);
  EXPECT_LT(find_line(lines, "              <fdcDigihit minOccurs=\"0\" peakAmp=\"float\" />"), lines.size());
}

TEST(Document, OnlyThePropertiesUnderProductCarryMinOccurs) {
  const std::vector<std::string> lines = lines_of(vorn_s::VORN::DocumentString());
  const std::string with = "          <properties charge=\"int\" mass=\"float\" minOccurs=\"0\" />";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), with), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "        <properties charge=\"int\" mass=\"float\" />"), 3);
  // Three lines above stands the enclosing product, at 8 spaces against the 10 of its properties.
  // The 17 characters compared are those 8 spaces and the 9 of "<product ".
  EXPECT_EQ(lines[find_line(lines, with) - 3].substr(0, 17), "        <product ");
}

}  // namespace
