/*
 * Supplies the storage and the error base for the stream buffers: char arrays reallocated with
 * their contents dropped or kept, and an exception whose message is composed when first asked for.
 */
#include <codec/common.hpp>
#include <codec/except.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace codec {

buffer::buffer(std::size_t s) : buf(nullptr), size(0) {
  buf = new char[s];
  size = s;
}

buffer::~buffer() { delete[] buf; }

void buffer::resize(std::size_t s) {
  // Emptied before allocating, so a failed allocation leaves a valid empty buffer.
  delete[] buf;
  buf = nullptr;
  size = 0;
  buf = new char[s];
  size = s;
}

void buffer::grow(unsigned int f) {
  if (f == 0) return;
  if (size > std::numeric_limits<std::size_t>::max() / f) throw std::length_error("codec::buffer::grow");
  // Allocated before the old array goes: a throw here leaves the contents intact.
  char* bigger = new char[size * f];
  if (size > 0) std::memcpy(bigger, buf, size);
  delete[] buf;
  buf = bigger;
  size *= f;
}

common_buffer::common_buffer(std::streambuf* sb) : _sb(sb), in(buffer_size), out(out_buffer_size) {}

common_buffer::~common_buffer() = default;

ostreambuf::~ostreambuf() = default;

fatal_error::fatal_error(const std::string& text) : std::ios_base::failure(text), _text(text) {}

fatal_error::~fatal_error() = default;

const char* fatal_error::what() const noexcept {
  if (!_composed) {
    try {
      // Kept for later calls; if composing throws, the bare text is returned.
      _what = module() + ":: " + _text;
      _composed = true;
    } catch (...) {
      return _text.c_str();
    }
  }
  return _what.c_str();
}

std::string fatal_error::module() const { return "codec"; }

}  // namespace codec
