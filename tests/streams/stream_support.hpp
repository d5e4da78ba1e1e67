// Helpers of the record-stream tests: byte builders for hand-made records and data files, and
// round trips through the streams.
#ifndef STREAM_SUPPORT_HPP
#define STREAM_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorn_s.hpp"

namespace streams_test {

// Bytes in XDR order, built up with chained calls.
class Bytes {
 public:
  Bytes& u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) m_s.push_back(char((v >> shift) & 0xFF));
    return *this;
  }
  Bytes& i32(int32_t v) { return u32(uint32_t(v)); }
  Bytes& i64(int64_t v) { return u32(uint32_t(uint64_t(v) >> 32)).u32(uint32_t(uint64_t(v))); }
  Bytes& f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  Bytes& str(const std::string& s) {
    u32(uint32_t(s.size()));
    m_s += s;
    m_s.append((4 - s.size() % 4) % 4, '\0');
    return *this;
  }
  Bytes& raw(const std::string& s) {
    m_s += s;
    return *this;
  }
  // A frame: size word, then the bytes.
  Bytes& frame(const Bytes& body) { return i32(int32_t(body.size())).raw(body.m_s); }
  Bytes& empty_frame() { return i32(0); }

  const std::string& str() const { return m_s; }
  size_t size() const { return m_s.size(); }
  operator const std::string&() const { return m_s; }

 private:
  std::string m_s;
};

inline std::string header() { return vorn_s::VORN::DocumentString(); }

// A status token as the writer writes it.
inline std::string token(int flags) { return Bytes().i32(1).i32(8).i32(0).i32(flags); }

// The worked example: one physics event with its event and run numbers, nothing else.
inline Bytes physics_event_body(int eventNo, int runNo) {
  return Bytes().i32(eventNo).i32(runNo).empty_frame().empty_frame().empty_frame().empty_frame().empty_frame();
}
inline Bytes record_of_events(const Bytes& events_list_frame_body) {
  return Bytes().frame(Bytes().empty_frame().frame(events_list_frame_body));
}
inline Bytes worked_record(int eventNo = 17, int runNo = 3) {
  return record_of_events(Bytes().i32(1).raw(physics_event_body(eventNo, runNo)));
}

// The bytes a stream wrote after the header.
inline std::string items_of(const std::string& file) { return file.substr(header().size()); }

// Writes one record into a fresh plain stream and returns its bytes (header excluded).
inline std::string serialised(vorn_s::VORN& record) {
  std::ostringstream out;
  {
    vorn_s::ostream os(out);
    os << record;
  }
  return items_of(out.str());
}

// Reads the first record of a data file made of the header and `items`.
inline bool read_first(const std::string& items, vorn_s::VORN& record) {
  std::istringstream in(header() + items);
  vorn_s::istream is(in);
  is >> record;
  return bool(is);
}

// Runs f and checks that it throws std::runtime_error with exactly this text.
inline void expect_error(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(text, e.what());
  }
}

inline std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The six modes of a data file.
struct Mode {
  const char* name;
  int compression;
  int integrity;
};

const Mode k_modes[] = {
    {"plain", vorn_s::k_no_compression, vorn_s::k_no_integrity},
    {"plain_crc", vorn_s::k_no_compression, vorn_s::k_crc32_integrity},
    {"zlib", vorn_s::k_z_compression, vorn_s::k_no_integrity},
    {"zlib_crc", vorn_s::k_z_compression, vorn_s::k_crc32_integrity},
    {"bzip2", vorn_s::k_bz2_compression, vorn_s::k_no_integrity},
    {"bzip2_crc", vorn_s::k_bz2_compression, vorn_s::k_crc32_integrity},
};

inline void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }
inline std::string mode_name(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

// Random records made from the template document itself, independently of the generated
// streamers: every class, every attribute type, in every mode.

struct Node {
  std::string tag;
  std::vector<std::string> types;          // typed attributes in template order
  std::vector<std::pair<int, bool>> kids;  // node index, held as a list
};

inline std::vector<Node> parse_schema(const std::string& doc) {
  std::vector<Node> nodes;
  std::vector<int> open;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    const size_t lt = line.find('<');
    if (line.compare(lt, 2, "</") == 0) {
      open.pop_back();
      continue;
    }
    Node n;
    const size_t name_end = line.find_first_of(" />", lt);
    n.tag = line.substr(lt + 1, name_end - lt - 1);
    bool list = false;
    for (size_t p = line.find('=', name_end); p != std::string::npos; p = line.find('=', p + 1)) {
      const size_t key_start = line.rfind(' ', p) + 1;
      const std::string key = line.substr(key_start, p - key_start);
      const size_t value_end = line.find('"', p + 2);
      const std::string value = line.substr(p + 2, value_end - p - 2);
      if (key == "maxOccurs") list = value != "1";
      for (const char* type : {"int", "long", "float", "boolean", "string", "Particle_t"})
        if (value == type) n.types.push_back(value);
      p = value_end;
    }
    nodes.push_back(n);
    const int index = int(nodes.size()) - 1;
    if (!open.empty()) nodes[size_t(open.back())].kids.emplace_back(index, list);
    if (line.compare(line.size() - 2, 2, "/>") != 0) open.push_back(index);
  }
  return nodes;
}

class RecordMaker {
 public:
  RecordMaker(const std::vector<Node>& nodes, uint32_t seed) : m_nodes(nodes), m_rng(seed) {}
  std::map<std::string, int> seen;  // elements made, by tag

  // full: every list holds 1 or 2 elements and every link one; else counts from 0.
  Bytes body(int index, bool full) {
    const Node& n = m_nodes[size_t(index)];
    ++seen[n.tag];
    Bytes b;
    for (const std::string& type : n.types) {
      if (type == "long") b.i64(int64_t(uint64_t(m_rng()) << 32 | m_rng()));
      else if (type == "string") b.str(text());
      else if (type == "boolean") b.i32(int32_t(m_rng() % 3));
      else b.i32(int32_t(m_rng()));  // int, Particle_t and the bits of a float, NaNs included
    }
    for (const auto& kid : n.kids) {
      const int count = kid.second ? int(m_rng() % 2) + (full ? 1 : int(m_rng() % 2)) : (full ? 1 : int(m_rng() % 2));
      if (count == 0) {
        b.empty_frame();
        continue;
      }
      Bytes inner;
      if (kid.second) inner.i32(count);
      for (int i = 0; i < count; ++i) inner.raw(body(kid.first, full));
      b.frame(inner);
    }
    return b;
  }

 private:
  std::string text() {
    std::string s(m_rng() % 13, '\0');
    for (char& c : s) c = char(m_rng());
    return s;
  }
  const std::vector<Node>& m_nodes;
  std::mt19937 m_rng;
};

}  // namespace streams_test

#endif  // STREAM_SUPPORT_HPP
