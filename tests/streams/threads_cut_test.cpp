// Compressed data files cut short: a cut inside a block, or inside a stream that goes on in the
// next block, ends the reading in mid-record for every thread after every record read whole
// before it; a cut between blocks or inside a length field ends it cleanly. With one thread and
// several, from a file, from memory and from a buffer that cannot seek. Also run under
// ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <codec/bz.hpp>
#include <codec/z.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "thread_support.hpp"
#include "vorn_s.hpp"

using namespace vorn_s;
using namespace threads_test;

namespace {

const std::string k_mid_record = "vorn_s::istream::operator>> error - read error in mid-record!";

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

std::string be32_bytes(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

struct Block {
  size_t pos;  // of its length field
  size_t len;
};

// A compressed data file: the header, the status token, then blocks.
struct CutFile {
  std::string bytes;
  int compression = 0;
  size_t blocks_start = 0;
  std::vector<Block> blocks;
  std::vector<size_t> ends;     // decoded bytes through record i
  std::vector<size_t> starts;   // underlying offset of the block that record i begins in
  size_t big = 0;
};

// `count` records, incompressible enough that a bzip2 stream holds a few dozen of them.
CutFile write_file(int compression, int integrity, int count, size_t big) {
  CutFile f;
  f.compression = compression;
  f.big = big;
  f.blocks_start = VORN::DocumentString().size();
  std::ostringstream out;
  {
    ostream os(out);
    // Both settings before the first record, so that the tokens stand before the blocks.
    os.setIntegrityChecks(integrity);
    os.setCompression(compression);
    VORN record;
    size_t decoded = 0;
    for (int seq = 0; seq < count; ++seq) {
      make_record(record, 0, seq, big);
      f.starts.push_back(size_t(os.getPosition().block_start));
      os << record;
      // Size word and record, then the CRC-32 when one follows.
      std::ostringstream plain;
      {
        ostream single(plain);
        single << record;
      }
      decoded += plain.str().size() - VORN::DocumentString().size() + (integrity ? 4 : 0);
      f.ends.push_back(decoded);
    }
  }
  f.bytes = out.str();
  while (be32(f.bytes, f.blocks_start) == 1) f.blocks_start += 16;
  // Before the first record, the position is that of the tokens.
  for (size_t& s : f.starts) s = std::max(s, f.blocks_start);
  for (size_t p = f.blocks_start; p + 4 <= f.bytes.size(); p += 4 + be32(f.bytes, p))
    f.blocks.push_back({p, be32(f.bytes, p)});
  return f;
}

// How many records of `f` cut at `length` are whole in what the block reader gives: every byte
// it decodes before the cut.
int decodable_records(const CutFile& f, size_t length) {
  std::stringbuf sb(f.bytes.substr(0, length));
  sb.pubseekpos(std::streamoff(std::min(length, f.blocks_start)), std::ios_base::in);
  int left[100] = {0};
  std::unique_ptr<std::streambuf> reader;
  if (f.compression == k_z_compression) reader.reset(new codec::z::istreambuf(&sb, left, sizeof left));
  else reader.reset(new codec::bz::istreambuf(&sb, left, sizeof left));
  size_t decoded = 0;
  try {
    while (reader->sbumpc() != EOF) ++decoded;
  } catch (const codec::fatal_error&) {
  }
  return int(std::upper_bound(f.ends.begin(), f.ends.end(), decoded) - f.ends.begin());
}

// A buffer that hands out its bytes a few at a time and cannot seek or tell its place, as a
// pipe does.
class pipe_buf : public std::streambuf {
 public:
  explicit pipe_buf(const std::string& s) : m_s(s) {}

 protected:
  int_type underflow() override {
    if (m_at == m_s.size()) return traits_type::eof();
    const size_t n = std::min<size_t>(4096, m_s.size() - m_at);
    char* b = &m_s[m_at];
    setg(b, b, b + n);
    m_at += n;
    return traits_type::to_int_type(*b);
  }

 private:
  std::string m_s;
  size_t m_at = 0;
};

enum class Source { memory, file, pipe };

pool& workers() {
  static pool p(4);
  return p;
}

// Read with `threads` threads, as threads_test::read_to_end reads.
reading_outcome read_with(std::istream& in, int threads, size_t big) {
  istream is(in);
  return read_to_end(is, workers(), threads, big);
}

reading_outcome read_cut(const std::string& bytes, int threads, Source source, size_t big) {
  if (source == Source::memory) {
    std::istringstream in(bytes);
    return read_with(in, threads, big);
  }
  if (source == Source::pipe) {
    pipe_buf sb(bytes);
    std::istream in(&sb);
    return read_with(in, threads, big);
  }
  const std::string name = testing::TempDir() + "cut_" + std::to_string(::getpid()) + ".vorn";
  std::ofstream(name, std::ios::binary) << bytes;
  reading_outcome o;
  {
    std::ifstream in(name, std::ios::binary);
    o = read_with(in, threads, big);
  }
  std::remove(name.c_str());
  return o;
}

struct Cut {
  std::string name;
  size_t length;
  bool fails;
};

struct FileCase {
  const char* name;
  int compression;
  int integrity;
  int records;
  size_t big;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class CutFiles : public testing::TestWithParam<FileCase> {};

TEST_P(CutFiles, EveryWholeRecordThenTheErrorOrACleanEnd) {
  const FileCase& c = GetParam();
  CutFile f = write_file(c.compression, c.integrity, c.records, c.big);
  ASSERT_GE(f.blocks.size(), 3u);
  ASSERT_EQ(f.blocks.back().pos + 4 + f.blocks.back().len, f.bytes.size());

  std::vector<Cut> cuts{{"whole file", f.bytes.size(), false}};
  for (const size_t i : {size_t(0), size_t(1), f.blocks.size() - 1}) {
    const Block& b = f.blocks[i];
    const std::string at = "block " + std::to_string(i) + ", ";
    cuts.push_back({at + "at its length field", b.pos, false});
    cuts.push_back({at + "2 bytes into its length field", b.pos + 2, false});
    for (const size_t n : {size_t(0), size_t(3), b.len / 2, b.len - 2})
      cuts.push_back({at + std::to_string(n) + " data bytes", b.pos + 4 + n, true});
  }
  std::vector<std::pair<const CutFile*, Cut>> table;
  for (const Cut& cut : cuts) table.push_back({&f, cut});

  // The stream of a middle block framed as two blocks: a stream over two blocks, cut at the
  // inner boundary and inside the inner length field, has not ended.
  CutFile spanning = f;
  const Block& mid = f.blocks[1];
  const size_t half = mid.len / 2;
  spanning.bytes = f.bytes.substr(0, mid.pos) + be32_bytes(uint32_t(half)) + f.bytes.substr(mid.pos + 4, half) +
                   be32_bytes(uint32_t(mid.len - half)) + f.bytes.substr(mid.pos + 4 + half);
  const size_t inner = mid.pos + 4 + half;
  table.push_back({&spanning, {"stream over two blocks, whole", spanning.bytes.size(), false}});
  table.push_back({&spanning, {"stream over two blocks, at the inner boundary", inner, true}});
  table.push_back({&spanning, {"stream over two blocks, 3 bytes into the inner length field", inner + 3, true}});

  for (const auto& [file, cut] : table) {
    const std::string bytes = file->bytes.substr(0, cut.length);
    const int whole = decodable_records(*file, cut.length);
    // Every record of the blocks before the one cut is whole; a clean end gives no more.
    size_t cut_block = cut.length;
    for (const Block& b : f.blocks)
      if (b.pos <= cut.length && cut.length < b.pos + 4 + b.len) cut_block = b.pos;
    const int before = int(std::count_if(f.starts.begin(), f.starts.end(), [&](size_t s) { return s < cut_block; }));
    if (cut.fails) EXPECT_GE(whole, before) << cut.name;
    else EXPECT_EQ(whole, before) << cut.name;
    for (const int threads : {1, 4}) {
      // A buffer that cannot seek is read by the stream's decompressor alone, with any threads.
      for (const Source source : {Source::memory, Source::file, Source::pipe}) {
        if (threads > 1 && source == Source::pipe) continue;
        SCOPED_TRACE(cut.name + ", " + std::to_string(threads) + " threads, from " +
                     (source == Source::memory ? "memory" : source == Source::file ? "a file" : "a pipe"));
        const reading_outcome o = read_cut(bytes, threads, source, f.big);
        EXPECT_EQ(o.broken, 0);
        EXPECT_FALSE(o.out_of_order);
        // Every record whole before the cut, once.
        std::vector<int> expected(size_t(whole), 0);
        for (int i = 0; i < whole; ++i) expected[size_t(i)] = i;
        EXPECT_EQ(o.seqs, expected);
        if (cut.fails) {
          ASSERT_FALSE(o.errors.empty());
          EXPECT_EQ(*o.errors.begin(), k_mid_record);
          EXPECT_EQ(*o.errors.rbegin(), k_mid_record);
          // Every thread, and each again when it reads once more.
          EXPECT_EQ(size_t(threads), o.errors.size());
          EXPECT_EQ(o.errors, o.again);
        } else {
          EXPECT_TRUE(o.errors.empty()) << *o.errors.begin();
          EXPECT_TRUE(o.again.empty()) << *o.again.begin();
        }
      }
    }
  }
}

// zlib ends a stream after about 32 KB of records; bzip2 after 900 KB, so its records carry
// incompressible bytes.
INSTANTIATE_TEST_SUITE_P(Modes, CutFiles,
                         testing::Values(FileCase{"zlib", k_z_compression, k_no_integrity, 150, 0},
                                         FileCase{"zlib_crc", k_z_compression, k_crc32_integrity, 150, 0},
                                         FileCase{"bzip2", k_bz2_compression, k_no_integrity, 70, 30000},
                                         FileCase{"bzip2_crc", k_bz2_compression, k_crc32_integrity, 70, 30000}),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
