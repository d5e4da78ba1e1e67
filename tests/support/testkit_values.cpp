/*
 * Draws random field values for test records from one shared generator, m_rng. With m_plain set,
 * numbers stay in small ranges and strings hold printable characters; otherwise extremes, raw bit
 * patterns and arbitrary bytes are mixed in. Each draw advances the generator, so the order of
 * calls decides which values come out.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "vorn_s_testkit.hpp"

namespace vorn_s {
namespace testkit {

int Values::integer() {
  if (m_plain) return static_cast<int>(m_rng() % 2001) - 1000;
  switch (m_rng() % 8) {
    case 0: return std::numeric_limits<int>::min();
    case 1: return std::numeric_limits<int>::max();
    case 2: return -1;
    default: return static_cast<int>(static_cast<uint32_t>(m_rng()));
  }
}

int64_t Values::longer() {
  if (m_plain) return static_cast<int64_t>(m_rng() % 200001) - 100000;
  return m_rng() % 4 == 0 ? -1 : static_cast<int64_t>(m_rng());
}

float Values::real() {
  // An integer divided by 8 is exact in a float: the results run from -1250 to 1250 in steps of
  // 0.125.
  if (m_plain) return static_cast<float>(static_cast<int>(m_rng() % 20001) - 10000) / 8.0f;
  switch (m_rng() % 8) {
    case 0: return -0.0f;
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::quiet_NaN();
    default: {
      // Any bit pattern, NaN payloads included: they must travel bit for bit.
      const uint32_t bits = static_cast<uint32_t>(m_rng());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
  }
}

// Gives 0, 1 or 2 in both modes, so a boolean field also meets a value that is neither 0 nor 1.
int Values::boolean() { return static_cast<int>(m_rng() % 3); }

int Values::particle() {
  if (m_plain) return static_cast<int>(m_rng() % 195);
  return m_rng() % 4 == 0 ? static_cast<int>(static_cast<uint32_t>(m_rng())) : static_cast<int>(m_rng() % 200);
}

std::string Values::text() {
  static const char printable[] = "abcdefghijklmnopqrstuvwxyz ABCXYZ 0123456789.-_";
  static const char markup[] = "&<>\"' \n\t";
  const size_t length = m_rng() % 13;
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    if (m_plain)
      s += printable[m_rng() % (sizeof printable - 1)];
    else if (m_rng() % 4 == 0)
      s += markup[m_rng() % (sizeof markup - 1)];
    else
      s += static_cast<char>(m_rng() % 256);  // zero bytes included
  }
  return s;
}

// From 1 to `most`; below 1 the answer is 1 without a draw, which also avoids a modulo by zero.
int Values::count(int most) { return most < 1 ? 1 : 1 + static_cast<int>(m_rng() % most); }

}  // namespace testkit
}  // namespace vorn_s
