// The trelkin command, run as a program on files in a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_paths.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Trelkin : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelkin_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the command in the temporary directory, after the shell words of `env` (assignments).
  Outcome run(const std::vector<std::string>& args, const std::string& env = "") {
    std::string command = "cd '" + dir.string() + "' && " + env + " '" TRELKIN_EXE "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stdout.txt"), slurp(dir / "stderr.txt")};
    fs::remove(dir / "stdout.txt");
    fs::remove(dir / "stderr.txt");
    return r;
  }

  // Writes a data file with one record per builder.
  void write(const std::string& name, const std::vector<std::function<void(VORN&)>>& records) {
    std::ofstream file(dir / name, std::ios::binary);
    ostream out(file);
    VORN record;
    for (const auto& build : records) {
      build(record);
      out << record;
      record.clear();
    }
  }

  // Reads every record of a data file and renders it as plain text.
  std::vector<std::string> read(const std::string& name) {
    std::ifstream file(dir / name, std::ios::binary);
    istream in(file);
    VORN record;
    std::vector<std::string> texts;
    while (in >> record) texts.push_back(record.toString(0));
    return texts;
  }

  fs::path dir;
};

const std::string k_usage = "Usage: trelkin <input>.vorn ...\nOutput is written to <input>_stripped.vorn\n";

// A record with one event and one reaction whose vertices hold the given product types.
std::function<void(VORN&)> reaction(std::vector<std::vector<int>> vertices, int event_no = 1) {
  return [=](VORN& record) {
    PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
    event.setEventNo(event_no);
    Reaction& r = event.addReactions(1, -1)(0);
    r.addBeams(1, -1)(0).setType(Gamma);
    r.addTargets(1, -1)(0).setType(Proton);
    r.addRandoms(1, -1)(0).setSeed1(7);
    r.addUserDatas(1, -1)(0).setDescription("kept");
    for (const auto& types : vertices) {
      Vertex& v = r.addVertices(1, -1)(0);
      for (int type : types) {
        Product& p = v.addProducts(1, -1)(0);
        p.setType(static_cast<Particle_t>(type));
        p.setId(v.getProducts().size());
        p.addMomenta(1, -1)(0).setE(static_cast<float>(type));
      }
    }
  };
}

std::string product_types(const std::string& text) {
  std::string types;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("product ");
    if (at != std::string::npos) types += line.substr(line.find(" type=") + 6) + " ";
  }
  return types;
}

TEST_F(Trelkin, NoArgumentsDoNothing) {
  const Outcome r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Trelkin, BadNamesGiveTheUsage) {
  for (const char* name : {"a.VORN", "vorn", "a.vorn.gz", "a.vornx", "", "orn"}) {
    const Outcome r = run({name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, k_usage) << name;
  }
}

TEST_F(Trelkin, OutputNames) {
  fs::create_directory(dir / "sub");
  write(".vorn", {});
  write("sub/a.vorn", {});
  write("a_stripped.vorn", {});
  const Outcome r = run({".vorn", "sub/a.vorn", "a_stripped.vorn"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reading from file .vorn\nreading from file sub/a.vorn\nreading from file a_stripped.vorn\n");
  EXPECT_TRUE(fs::exists(dir / "_stripped.vorn"));
  EXPECT_TRUE(fs::exists(dir / "sub/a_stripped.vorn"));
  EXPECT_TRUE(fs::exists(dir / "a_stripped_stripped.vorn"));
}

TEST_F(Trelkin, HeaderOnlyInputGivesHeaderOnlyOutput) {
  write("empty.vorn", {});
  const Outcome r = run({"empty.vorn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reading from file empty.vorn\n");
  EXPECT_EQ(slurp(dir / "empty_stripped.vorn"), VORN::DocumentString());
}

TEST_F(Trelkin, EarlierOutputsAreCompleteBeforeTheUsage) {
  write("good.vorn", {reaction({{11}})});
  const Outcome r = run({"good.vorn", "bad.txt", "never.vorn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "reading from file good.vorn\n" + k_usage);
  EXPECT_EQ(read("good_stripped.vorn").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "never_stripped.vorn"));
}

struct FilterCase {
  const char* what;
  std::vector<std::vector<int>> vertices;
  const char* kept;  // product types left in the first vertex, or null when the record is dropped
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

class Filter : public Trelkin, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, KeepsTheFirstKPlusOfTheFirstVertex) {
  write("in.vorn", {reaction(GetParam().vertices)});
  const Outcome r = run({"in.vorn"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = read("in_stripped.vorn");
  if (!GetParam().kept) {
    EXPECT_TRUE(out.empty()) << out[0];
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  const std::string first_vertex = out[0].substr(0, out[0].find("      vertex", out[0].find("      vertex") + 1));
  EXPECT_EQ(product_types(first_vertex), GetParam().kept);
  EXPECT_EQ(out[0].find("    beam"), std::string::npos);
  EXPECT_EQ(out[0].find("    target"), std::string::npos);
  EXPECT_EQ(out[0].find("    random"), std::string::npos);
  EXPECT_NE(out[0].find("userData description=\"kept\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Filter,
    ::testing::Values(FilterCase{"second of 8 11 12", {{8, 11, 12}}, "K+ "},
                      FilterCase{"first of 11 9 11", {{11, 9, 11}}, "K+ "},
                      FilterCase{"second of 14 11", {{14, 11}}, "K+ "},
                      FilterCase{"only product", {{11}}, "K+ "},
                      FilterCase{"other vertices stay", {{11, 8}, {12, 11}}, "K+ "},
                      FilterCase{"no K+", {{8, 9}}, nullptr},
                      FilterCase{"no product", {{}}, nullptr},
                      FilterCase{"K+ only in the second vertex", {{8}, {11}}, nullptr},
                      FilterCase{"no vertex", {}, nullptr}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST_F(Trelkin, OtherVerticesReactionsAndEventsStayAsRead) {
  write("in.vorn", {[](VORN& record) {
                      reaction({{8, 11, 12}, {12, 11}})(record);
                      Reaction& second = record.getPhysicsEvent(0).addReactions(1, -1)(0);
                      second.addBeams(1, -1)(0).setType(Electron);
                      second.addVertices(1, -1)(0).addProducts(2, -1);
                      record.getPhysicsEvent(0).addHitViews(1, -1)(0).addRFtimes(1, -1)(0).setJtag("rf");
                      record.addGeometrys(1, -1)(0).setMd5smear("abc");
                    }});
  ASSERT_EQ(run({"in.vorn"}).status, 0);
  const std::vector<std::string> out = read("in_stripped.vorn");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(product_types(out[0]), "K+ K- K+ Unknown Unknown ");
  EXPECT_NE(out[0].find("      beam type=Electron"), std::string::npos);
  EXPECT_NE(out[0].find("RFtime jtag=\"rf\""), std::string::npos);
  EXPECT_NE(out[0].find("md5smear=\"abc\""), std::string::npos);
}

TEST_F(Trelkin, OnlyTheFirstReactionOfTheRecordCounts) {
  write("in.vorn", {[](VORN& record) {
                      reaction({{8}})(record);
                      reaction({{11}}, 2)(record);
                    },
                    [](VORN&) {}, reaction({{11}}, 3)});
  ASSERT_EQ(run({"in.vorn"}).status, 0);
  const std::vector<std::string> out = read("in_stripped.vorn");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("physicsEvent eventNo=3 "), std::string::npos);
}

TEST_F(Trelkin, KeptRecordsInInputOrder) {
  write("in.vorn", {reaction({{11}}, 1), reaction({{9}}, 2), reaction({{8, 11}}, 3), reaction({{11}}, 4)});
  ASSERT_EQ(run({"in.vorn"}).status, 0);
  const std::vector<std::string> out = read("in_stripped.vorn");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find("eventNo=1 "), std::string::npos);
  EXPECT_NE(out[1].find("eventNo=3 "), std::string::npos);
  EXPECT_NE(out[2].find("eventNo=4 "), std::string::npos);
}

TEST_F(Trelkin, TheSameInputTwiceRewritesItsOutput) {
  write("in.vorn", {reaction({{11}})});
  std::ofstream(dir / "in_stripped.vorn") << "stale contents that are longer than nothing";
  const Outcome r = run({"in.vorn", "in.vorn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reading from file in.vorn\nreading from file in.vorn\n");
  EXPECT_EQ(read("in_stripped.vorn").size(), 1u);
}

TEST_F(Trelkin, OutputHeaderIsTheCompiledDocument) {
  // An input written under a schema with an extra element below the root.
  std::string header = VORN::DocumentString();
  header.insert(header.find("  <physicsEvent"), "  <calibration constant=\"float\" />\n");
  {
    std::ofstream file(dir / "other.vorn", std::ios::binary);
    file << header;
    // Geometry frame (empty), calibration frame (one float), physics-event frame (empty).
    const unsigned char record[] = {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 4, 0x3f, 0x80, 0, 0, 0, 0, 0, 0};
    file.write(reinterpret_cast<const char*>(record), sizeof record);
  }
  const Outcome r = run({"other.vorn"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "other_stripped.vorn"), VORN::DocumentString());
}

TEST_F(Trelkin, AnOutputThatCannotBeWrittenFails) {
  write("in.vorn", {reaction({{11}})});
  write("after.vorn", {reaction({{11}})});
  fs::create_symlink("/dev/full", dir / "in_stripped.vorn");
  const Outcome r = run({"in.vorn", "after.vorn"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "reading from file in.vorn\n");
  EXPECT_EQ(r.err, "trelkin: in.vorn: vorn_s::ostream::ostream(ostream) error - write error on header output!\n");
  EXPECT_FALSE(fs::exists(dir / "after_stripped.vorn"));
}

// Kept records are gathered into large writes: output of several megabytes, with records
// smaller and larger than the file buffer, must reach the file whole and in order. Records that
// stripping leaves as they are make the output the input's very bytes.
TEST_F(Trelkin, LargeOutputReachesTheFileWhole) {
  std::vector<std::function<void(VORN&)>> records;
  for (int products : {3, 50000, 2000, 2000, 1, 40000, 2000}) {
    records.push_back([products](VORN& record) {
      PhysicsEvent& event = record.addPhysicsEvents(1, -1)(0);
      event.setEventNo(products);
      Reaction& r = event.addReactions(1, -1)(0);
      r.addVertices(1, -1)(0).addProducts(1, -1)(0).setType(KPlus);
      Vertex& other = r.addVertices(1, -1)(0);
      ProductList made = other.addProducts(products, -1);
      int id = 0;
      for (Product& p : made) {
        p.setType(PiPlus);
        p.setId(++id);
        p.addMomenta(1, -1)(0).setE(static_cast<float>(id));
      }
    });
  }
  write("big.vorn", records);
  ASSERT_GT(fs::file_size(dir / "big.vorn"), 4u << 20);
  const Outcome r = run({"big.vorn"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(dir / "big_stripped.vorn") == slurp(dir / "big.vorn"));
}

TEST_F(Trelkin, TheShippedSampleKeepsTwoOfItsFiveRecords) {
  fs::copy_file(TRELKIN_SAMPLE, dir / "sample.vorn");
  const Outcome r = run({"sample.vorn"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = read("sample_stripped.vorn");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(product_types(out[0]), "K+ ");
  EXPECT_EQ(product_types(out[1]), "K+ K+ ");
}

// Inputs cut inside a record, or inside a compressed block: the command fails, but its output
// holds every record it kept before the cut, whole, exactly as from the same input cut just before
// the first record it could not read whole. A cut inside a record's size word or a block's length
// field ends the input cleanly.
struct CutCase {
  const char* name;
  int compression;
  int records;  // enough for blocks to begin after the first
  // Where the cuts fall in the block that begins with the record (the record itself when
  // uncompressed): bytes into it, parts of it, or bytes before its end when negative.
  std::vector<double> cuts;
  // A cut at most this many bytes before a block's end leaves its data whole (the stream's check
  // or end marker is cut): every record of the block is read.
  uint64_t end_marker;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FailingInput : public Trelkin {
 protected:
  // Writes the first `count` of a series of records of a few hundred bytes that compress
  // poorly, every third one dropped by the filter; returns where each record begins, as the
  // writer reports it after the record before. Records this small stay in the command's output
  // buffer until the file is closed.
  std::vector<streamposition> write_records(const std::string& name, int count, int compression) {
    std::ofstream file(dir / name, std::ios::binary);
    ostream out(file);
    if (compression != k_no_compression) out.setCompression(compression);
    std::vector<streamposition> starts{out.getPosition()};
    VORN record;
    for (int n = 0; n < count; ++n) {
      reaction({{n % 3 == 2 ? 8 : 11, 9}}, n)(record);
      record.getPhysicsEvent(0).getReaction(0).getUserData(0).setDescription(bulk(n));
      out << record;
      record.clear();
      starts.push_back(out.getPosition());
    }
    if (compression == k_no_compression)
      starts.front() = streamposition(VORN::DocumentString().size(), 0, 0);
    return starts;
  }

  static std::string bulk(int n) {
    std::mt19937 rng(n + 1);
    std::string text(200 + rng() % 400, ' ');
    for (char& c : text) c = char('a' + rng() % 26);
    return text;
  }

  // How many records a reader gets whole from a data file before it fails or ends, and
  // whether it fails.
  std::pair<int, bool> whole_records(const std::string& name) {
    std::ifstream file(dir / name, std::ios::binary);
    istream in(file);
    VORN record;
    int n = 0;
    try {
      while (in >> record) ++n;
    } catch (const std::runtime_error&) {
      return {n, true};
    }
    return {n, false};
  }
};

class CutInput : public FailingInput, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutInput, KeepsEveryRecordBeforeTheCut) {
  const int records = GetParam().records;
  const std::vector<streamposition> starts = write_records("full.vorn", records, GetParam().compression);
  const std::string full = slurp(dir / "full.vorn");
  // The command's output on the file of the first n records, by n; its output does not depend
  // on how the input was compressed.
  std::map<int, std::string> expected;
  auto output_before = [&](int n) -> const std::string& {
    if (!expected.count(n)) {
      write_records("before.vorn", n, k_no_compression);
      if (GetParam().compression == k_no_compression) {
        EXPECT_TRUE(slurp(dir / "before.vorn") == full.substr(0, starts[n].block_start));
      }
      const Outcome r = run({"before.vorn"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(whole_records("before_stripped.vorn"), std::make_pair(n - n / 3, false));
      expected[n] = slurp(dir / "before_stripped.vorn");
    }
    return expected[n];
  };

  // Cuts inside records that begin a block (every record when uncompressed).
  std::vector<int> firsts;
  for (int k = 1; k < records; ++k)
    if (starts[k].block_offset == 0) firsts.push_back(k);
  ASSERT_GE(firsts.size(), 1u);
  std::vector<int> ks = {firsts.front(), firsts[firsts.size() / 2], firsts.back()};
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  for (int k : ks) {
    const uint64_t begin = starts[k].block_start;
    uint64_t end = full.size();
    int next = records;  // the first record of the next block
    for (int j = k + 1; j <= records; ++j)
      if (starts[j].block_start > begin) {
        end = starts[j].block_start;
        next = j;
        break;
      }
    for (double part : GetParam().cuts) {
      const uint64_t length = end - begin;
      const uint64_t into = part < 0 ? length - uint64_t(-part) : part < 1 ? uint64_t(part * double(length)) : uint64_t(part);
      SCOPED_TRACE("record " + std::to_string(k) + ", " + std::to_string(into) + " bytes into it");
      std::ofstream(dir / "in.vorn", std::ios::binary) << full.substr(0, begin + into);
      // A compressed block decodes as far as it goes, so the cut may fall in a later record of
      // the block.
      const auto [cut_in, fails] = whole_records("in.vorn");
      EXPECT_EQ(fails, into >= 4);
      EXPECT_GE(cut_in, k);
      EXPECT_LE(cut_in, next);
      if (length - into <= GetParam().end_marker) {
        EXPECT_EQ(cut_in, next);
      }

      const Outcome r = run({"in.vorn"});
      EXPECT_EQ(r.out, "reading from file in.vorn\n");
      if (fails) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "trelkin: in.vorn: vorn_s::istream::operator>> error - read error in mid-record!\n");
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
      EXPECT_TRUE(slurp(dir / "in_stripped.vorn") == output_before(cut_in));
      EXPECT_EQ(whole_records("in_stripped.vorn"), std::make_pair(cut_in - cut_in / 3, false));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CutInput,
    ::testing::Values(CutCase{"plain", k_no_compression, 300, {1, 4, 5, 0.5, 0.999}, 0},
                      CutCase{"zlib", k_z_compression, 600, {2, 4, 7, 0.25, 0.5, 0.75, -4, -2}, 4},
                      // bzip2 gives nothing of a bzip2 block that is cut. Cuts from -10 on fall in
                      // the end marker, after the data.
                      CutCase{"bzip2", k_bz2_compression, 3000, {2, 4, 7, 0.5, -24, -10, -8, -6, -2}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that fails after part of it was read: its elements made so far are destroyed with
// it, and the output holds the records kept before it.
TEST_F(FailingInput, ARecordThatFailsHalfReadKeepsTheRecordsBeforeIt) {
  const int records = 300;
  const std::vector<streamposition> starts = write_records("full.vorn", records, k_no_compression);
  const std::string full = slurp(dir / "full.vorn");
  for (int k : {1, 150, 299}) {
    SCOPED_TRACE("record " + std::to_string(k));
    write_records("before.vorn", k, k_no_compression);
    ASSERT_EQ(run({"before.vorn"}).status, 0);

    // The user data's description, after the beam, target and vertices, claims more bytes
    // than its frame holds.
    std::string damaged = full;
    const size_t text = damaged.find(bulk(k), starts[k].block_start);
    ASSERT_LT(text, starts[k + 1].block_start);
    damaged.replace(text - 4, 4, std::string("\x7f\xff\xff\xf0", 4));
    std::ofstream(dir / "in.vorn", std::ios::binary) << damaged;
    const Outcome r = run({"in.vorn"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "trelkin: in.vorn: vorn_s::istream::operator>> error - element data extend beyond the bytes of their "
              "frame!\n");
    EXPECT_TRUE(slurp(dir / "in_stripped.vorn") == slurp(dir / "before_stripped.vorn"));
    EXPECT_EQ(whole_records("in_stripped.vorn"), std::make_pair(k - k / 3, false));
  }
}

// Failures of one input among several: the command ends with one line on standard error and exit
// status 2 once the failing input's output holds the records kept before the failure (when it
// was made at all); the input before it has its whole output, the one after it is not looked at.
enum class Fault { missing, not_data, cut_record, damaged_block, output_below_file, output_name_too_long, read_error };

struct FailureCase {
  const char* name;
  Fault fault;
  const char* error;  // what the line gives after the file's name
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public FailingInput, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsTheCommandAfterTheRecordsBeforeIt) {
  const FailureCase& c = GetParam();
  const int records = 30, failing = 20;  // the record the failure meets, when it meets one
  write_records("first.vorn", 4, k_no_compression);
  write_records("after.vorn", 4, k_no_compression);
  const std::string after = slurp(dir / "after.vorn");
  ASSERT_EQ(run({"first.vorn"}).status, 0);
  const std::string first_output = slurp(dir / "first_stripped.vorn");
  fs::remove(dir / "first_stripped.vorn");

  std::string input = "bad.vorn";
  std::string output = "bad_stripped.vorn";
  std::string named = input;   // the file the line names
  bool header_read = true;     // "reading from file" is printed and the output made
  int kept_from = -1;          // the failing input's records before the failure; -1: the whole input stays
  std::string env, printed;
  switch (c.fault) {
    case Fault::missing:
      header_read = false;
      break;
    case Fault::not_data:
      std::ofstream(dir / input) << "not a data file\n";
      header_read = false;
      break;
    case Fault::cut_record: {
      const std::vector<streamposition> starts = write_records(input, records, k_no_compression);
      fs::resize_file(dir / input, starts[failing].block_start + 10);
      kept_from = failing;
      break;
    }
    case Fault::damaged_block: {
      // The zlib header of a block that begins with a record, not the first block.
      const std::vector<streamposition> starts = write_records(input, 600, k_z_compression);
      int k = failing;
      while (starts[k].block_offset != 0) ++k;
      std::string bytes = slurp(dir / input);
      bytes[starts[k].block_start + 4] ^= 0x55;
      std::ofstream(dir / input, std::ios::binary) << bytes;
      kept_from = k;
      printed = "z input stream crapping out, cret is -3\n";
      break;
    }
    case Fault::read_error: {
      const std::vector<streamposition> starts = write_records(input, records, k_no_compression);
      env = "LD_PRELOAD='" EIO_SHIM "' TRELKIN_EIO_FILE=" + input +
            " TRELKIN_EIO_OFFSET=" + std::to_string(starts[failing].block_start) +
            // The sanitizers' runtime is not the first library then.
            " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0";
      kept_from = failing;
      break;
    }
    // Folders that cannot take the output whoever runs the command, root included: the output's
    // name leads below a regular file, or is longer than a folder's entries may be.
    case Fault::output_below_file:
      write_records(input, 4, k_no_compression);
      fs::create_symlink("bad.vorn/output", dir / output);
      named = output;
      break;
    case Fault::output_name_too_long:
      input = std::string(250, 'n') + ".vorn";
      output = std::string(250, 'n') + "_stripped.vorn";
      write_records(input, 4, k_no_compression);
      named = output;
      break;
  }
  // Names too long for the folder are not there, as the system tells.
  auto there = [&](const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir / name, ec));
  };
  const bool existed = there(input);
  const std::string original = existed ? slurp(dir / input) : "";
  if (kept_from >= 0 && env.empty()) {
    EXPECT_EQ(whole_records(input).first, kept_from);
  }

  const Outcome r = run({"first.vorn", input, "after.vorn"}, env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "trelkin: " + named + ": " + c.error + "\n");
  EXPECT_EQ(r.out, "reading from file first.vorn\n" + (header_read ? "reading from file " + input + "\n" : "") + printed);
  EXPECT_TRUE(slurp(dir / "first_stripped.vorn") == first_output);
  EXPECT_EQ(there(input), existed);
  EXPECT_TRUE(!existed || slurp(dir / input) == original);
  if (kept_from >= 0) {
    write_records("before.vorn", kept_from, k_no_compression);
    ASSERT_EQ(run({"before.vorn"}).status, 0);
    EXPECT_TRUE(slurp(dir / output) == slurp(dir / "before_stripped.vorn"));
  } else if (c.fault == Fault::output_below_file) {
    EXPECT_EQ(fs::read_symlink(dir / output), "bad.vorn/output");
  } else {
    EXPECT_FALSE(there(output));
  }
  EXPECT_TRUE(slurp(dir / "after.vorn") == after);
  EXPECT_FALSE(fs::exists(dir / "after_stripped.vorn"));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Failure,
    ::testing::Values(
        FailureCase{"missing", Fault::missing, "cannot open: No such file or directory"},
        FailureCase{"not_data", Fault::not_data, "vorn_s::istream::istream error - invalid vorn header"},
        FailureCase{"cut_record", Fault::cut_record, "vorn_s::istream::operator>> error - read error in mid-record!"},
        FailureCase{"damaged_block", Fault::damaged_block,
                    "vorn_s::istream::operator>> error - compressed input is corrupt, decompression failed!"},
        FailureCase{"output_below_file", Fault::output_below_file, "cannot create: Not a directory"},
        FailureCase{"output_name_too_long", Fault::output_name_too_long, "cannot create: File name too long"},
        // A read error where an item begins ends the reading like one inside an item.
        FailureCase{"read_error", Fault::read_error,
                    "vorn_s::istream::operator>> error - read error on event input!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sample, IsWhatTheSampleMakerWrites) {
  char path[] = "/tmp/trelkin_sample_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(std::system((std::string("'" MAKE_SAMPLE_EXE "' ") + path).c_str()), 0);
  EXPECT_EQ(slurp(path), slurp(TRELKIN_SAMPLE)) << "regenerate samples/sample.vorn with make_sample";
  std::remove(path);
}

}  // namespace
