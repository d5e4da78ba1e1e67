// The element base, the memory stream buffers, the readers' large buffers and record positions.
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_s_base.hpp"

namespace vorn_s {
namespace {

// An element class that overrides nothing.
class Plain : public VORN_Element {
 public:
  // A default-made element has no parent and, as the orphan case below checks, a null host.
  Plain() = default;
  explicit Plain(VORN_Element* parent) : VORN_Element(parent) {}
  VORN_Element* parent() const { return m_parent; }
  VORN* host() const { return m_host; }
};

// Stands in for the root record: no parent, its own host.
class Root : public Plain {
 public:
  // The cast only gives the host a recognisable address: the tests compare it and never use it as
  // a record. It has to be set here, before a child is built, because a child takes its host from
  // its parent at construction.
  Root() { m_host = reinterpret_cast<VORN*>(this); }
};

// The indent has no effect on the base text: 0 and 4 give the same string, without leading spaces.
TEST(ElementBase, BaseVersionsAnswer) {
  Plain e;
  EXPECT_EQ(e.toString(0), "bad apple");
  EXPECT_EQ(e.toString(4), "bad apple");
  EXPECT_EQ(e.toXML(0), "<!--bad apple-->");
  EXPECT_EQ(e.toXML(6), "<!--bad apple-->");
  // Preset to a known value so that the next checks can tell an untouched output argument from a
  // written one: a lookup that finds nothing returns null and leaves the type alone.
  vorn_type type = k_vorn_float;
  EXPECT_EQ(e.getAttribute("eventNo", &type), nullptr);
  EXPECT_EQ(type, k_vorn_float);
  EXPECT_EQ(e.getAttribute(""), nullptr);
  VORN_Element& base = e;  // reached virtually, as every caller does
  EXPECT_EQ(base.toString(2), "bad apple");
}

TEST(ElementBase, ChildrenTakeTheirParentsHost) {
  Root root;
  Plain child(&root);
  // Two levels down, so the host has to be passed on through the child and not just read from a
  // direct parent that is its own host.
  Plain grandchild(&child);
  EXPECT_EQ(root.parent(), nullptr);
  EXPECT_EQ(root.host(), reinterpret_cast<VORN*>(&root));
  EXPECT_EQ(child.parent(), &root);
  EXPECT_EQ(child.host(), root.host());
  EXPECT_EQ(grandchild.parent(), &child);
  EXPECT_EQ(grandchild.host(), root.host());
  Plain orphan;
  EXPECT_EQ(orphan.host(), nullptr);
}

// A write that doesn't fit is cut and not refused as a whole: of ten bytes offered to eight
// places, sputn takes eight and says so. Once the memory is full, sputc reports the end of file
// and the size stays at 8.
TEST(OstreamBuffer, KeepsTheFirstBytesAndDropsTheRest) {
  char mem[8];
  std::memset(mem, '.', sizeof mem);
  ostreambuffer buf(mem, sizeof mem);
  EXPECT_EQ(buf.getbuf(), mem);
  EXPECT_EQ(buf.sputn("0123456789", 10), 8);
  EXPECT_EQ(buf.size(), 8);
  EXPECT_EQ(std::string(mem, 8), "01234567");
  EXPECT_EQ(buf.sputc('x'), std::char_traits<char>::eof());
  EXPECT_EQ(buf.size(), 8);

  // A reset moves the write position back to 0 but doesn't wipe the memory, which is why writing
  // "ab" next leaves "ab234567".
  buf.reset();
  EXPECT_EQ(buf.size(), 0);
  EXPECT_EQ(buf.tellp(), std::streampos(0));
  std::ostream out(&buf);
  out.write("ab", 2);
  EXPECT_TRUE(out.good());
  EXPECT_EQ(buf.size(), 2);
  EXPECT_EQ(std::string(mem, 8), "ab234567");
  out.write("cdefghijk", 9);  // the standard stream sees the refusal
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(buf.size(), 8);
}

// The size follows the write position and not the furthest byte ever written. Ten bytes are
// written, seeking to 3 makes the size 3, and four more bytes bring it to 7. Seeking on to 10
// takes the untouched "hij" back in, so that the final "k" lands at index 10.
TEST(OstreamBuffer, SeekOverwritesAndSeeksBack) {
  char mem[16];
  ostreambuffer buf(mem, sizeof mem);
  buf.sputn("abcdefghij", 10);
  EXPECT_EQ(buf.tellp(), std::streampos(10));
  buf.seekp(3);
  EXPECT_EQ(buf.size(), 3);
  buf.sputn("WXYZ", 4);
  buf.seekp(10);
  EXPECT_EQ(buf.size(), 10);
  EXPECT_EQ(std::string(mem, 10), "abcWXYZhij");
  buf.sputn("k", 1);
  EXPECT_EQ(std::string(mem, 11), "abcWXYZhijk");
}

TEST(IstreamBuffer, YieldsItsBytesThenTheEndOfData) {
  char mem[4] = {'w', 'x', 'y', 'z'};
  istreambuffer buf(mem, sizeof mem);
  char got[8] = {};
  // Asking for more than is there yields the four bytes held, and the count returned is the only
  // sign of the shortfall.
  EXPECT_EQ(buf.sgetn(got, 8), 4);
  EXPECT_EQ(std::string(got, 4), "wxyz");
  EXPECT_EQ(buf.tellg(), std::streampos(4));
  EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());

  buf.seekg(2);
  EXPECT_EQ(buf.sbumpc(), 'y');
  EXPECT_EQ(buf.tellg(), std::streampos(3));
  buf.reset();
  EXPECT_EQ(buf.tellg(), std::streampos(0));

  // Reading exactly the four bytes leaves the stream good. The end shows only when one more is
  // asked for, so a reader can't learn from a full read that it was the last.
  std::istream in(&buf);
  char four[4];
  in.read(four, 4);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(in.eof());
}

// Sizes on both sides of the request mapped apart, and of a large page: each buffer holds its
// bytes to its last, apart from the others, and a mapped one starts on a large page.
TEST(ReaderBuffers, EverySizeHoldsItsBytesApart) {
  constexpr std::size_t large = detail::k_paged_buffer;
  const std::size_t sizes[] = {1, 4096, large - 1, large, large + 1, std::size_t(2) << 20, (std::size_t(2) << 20) + 1,
                               std::size_t(5) << 20};
  std::vector<detail::buffer_ptr> buffers;
  for (std::size_t n : sizes) {
    buffers.push_back(detail::make_buffer(n));
    char* b = buffers.back().get();
    ASSERT_NE(b, nullptr);
    // Each buffer is filled to its last byte with its own number, 1 to 8. The bytes are compared
    // only after all eight exist, so an overlap with a later buffer would show as a foreign
    // number.
    std::memset(b, int(buffers.size()), n);
#if !defined(__SANITIZE_ADDRESS__)
    if (n >= large) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % (std::size_t(2) << 20), 0u) << n;
    }
#endif
  }
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const char* b = buffers[i].get();
    const std::size_t n = sizes[i];
    EXPECT_EQ(b[0], char(i + 1)) << n;
    EXPECT_EQ(b[n / 2], char(i + 1)) << n;
    EXPECT_EQ(b[n - 1], char(i + 1)) << n;
  }
}

// Buffers given back are counted out, and a mapped one serves the next request of its size.
TEST(ReaderBuffers, GivenBackAndTakenAgain) {
  // The count covers the whole process and may not be zero here, so the test checks differences
  // from this value.
  const std::size_t before = detail::buffers_in_use();
  const std::size_t large = std::size_t(3) << 20;
  detail::buffer_ptr a = detail::make_buffer(large);
  detail::buffer_ptr b = detail::make_buffer(100);
  EXPECT_EQ(detail::buffers_in_use(), before + large + 100);
#if !defined(__SANITIZE_ADDRESS__)
  // Room and use are counted differently: a request of 3 MiB has room for 4 MiB, since it is
  // rounded up to whole 2 MiB pages, yet it adds just 3 MiB to the bytes in use. The small request
  // isn't rounded.
  EXPECT_EQ(detail::buffer_room(large), std::size_t(4) << 20);
#endif
  EXPECT_EQ(detail::buffer_room(100), 100u);
  char* const first = a.get();
  first[large - 1] = 'x';
  a.reset();
  b.reset();
  EXPECT_EQ(detail::buffers_in_use(), before);
  a = detail::make_buffer(large + 1);  // the same four large pages
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(a.get(), first);
#endif
  // Index 3 MiB is the last byte of this request, one past the end of the first one, so the reused
  // buffer must really hold the larger size.
  a.get()[large] = 'y';
}

TEST(StreamPosition, FieldsAndTotalOrder) {
  streamposition zero;
  EXPECT_EQ(zero.block_start, 0u);
  EXPECT_EQ(zero.block_offset, 0u);
  EXPECT_EQ(zero.block_status, 0u);
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  streamposition p(big, 7, 0x111);
  EXPECT_EQ(p.block_start, big);
  EXPECT_EQ(p.block_offset, 7u);
  EXPECT_EQ(p.block_status, 0x111u);

  // Each pair is ordered lo < hi; the earlier field decides over the later ones.
  const std::pair<streamposition, streamposition> ordered[] = {
      {{0, 0, 0}, {0, 0, 1}},
      {{1, 9, 9}, {2, 0, 0}},
      {{5, 1, 0xFFFFFFFF}, {5, 2, 0}},
      {{5, 5, 1}, {5, 5, 2}},
      {{(uint64_t{1} << 32) - 1, 0xFFFFFFFF, 0}, {uint64_t{1} << 32, 0, 0}},
      {{0, 0, 0}, {big, 0, 0}},
  };
  // All six operators are checked in both directions, so they can't disagree with each other. The
  // pair around 2^32 needs block_start compared in its full 64 bits: cut to 32 bits, the higher
  // value would become 0 and sort first.
  for (const auto& [lo, hi] : ordered) {
    EXPECT_TRUE(lo < hi);
    EXPECT_TRUE(lo <= hi);
    EXPECT_TRUE(hi > lo);
    EXPECT_TRUE(hi >= lo);
    EXPECT_TRUE(lo != hi);
    EXPECT_FALSE(lo == hi);
    EXPECT_FALSE(hi < lo);
    EXPECT_FALSE(hi <= lo);
    EXPECT_FALSE(lo > hi);
    EXPECT_FALSE(lo >= hi);
    for (const streamposition& same : {lo, hi}) {
      // Built field by field as a separate object, so equality has to come from the values and not
      // from the address.
      const streamposition twin(same.block_start, same.block_offset, same.block_status);
      EXPECT_TRUE(same == twin);
      EXPECT_FALSE(same != twin);
      EXPECT_FALSE(same < twin);
      EXPECT_FALSE(same > twin);
      EXPECT_TRUE(same <= twin);
      EXPECT_TRUE(same >= twin);
    }
  }
}

}  // namespace
}  // namespace vorn_s
