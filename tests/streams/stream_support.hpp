// Helpers of the record-stream tests: byte builders for hand-made records and data files, and
// round trips through the streams.
#ifndef STREAM_SUPPORT_HPP
#define STREAM_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>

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

}  // namespace streams_test

#endif  // STREAM_SUPPORT_HPP
