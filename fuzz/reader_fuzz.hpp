// Drives a decompressing reader over arbitrary bytes: the first byte picks how the data is taken
// (single bytes, runs of some size, a position request part way). Damaged data must end in a
// codec error or the end of the data.
#ifndef TRELKIN_FUZZ_READER_FUZZ_HPP
#define TRELKIN_FUZZ_READER_FUZZ_HPP

#include <codec/except.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

template <class Reader>
int fuzz_reader(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::stringbuf sb(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  int left[100] = {0};
  try {
    Reader r(&sb, left, sizeof left);
    // Runs of 2 to 8192 bytes and of 64 and 128 KiB: below 64 KiB the reader serves them from
    // its get area, from there on straight from the decoder.
    const unsigned shift = mode & 0x0F;
    const std::size_t chunk = shift == 0 ? 1 : std::size_t(1) << (shift < 14 ? shift : shift + 2);
    std::vector<char> buf(chunk);
    // Bounds the output of data that expands a lot; taken a byte at a time, with a position query
    // after each, 1 MiB already passes every block boundary a short input can hold many times.
    const std::size_t total = chunk == 1 ? std::size_t(1) << 20 : std::size_t(64) << 20;
    std::size_t budget = total;
    bool positioned = !(mode & 0x10);
    for (;;) {
      if (!positioned && budget < total - 64) {
        // Back to a block start taken from the data, some bytes in.
        positioned = true;
        r.set_new_position(static_cast<std::streamoff>(mode >> 5) + 1, mode & 0x60);
      }
      if (chunk == 1) {
        if (r.sbumpc() == EOF) break;
        budget -= 1;
      } else {
        if (r.sgetn(buf.data(), static_cast<std::streamsize>(chunk)) != static_cast<std::streamsize>(chunk)) break;
        budget -= std::min(budget, chunk);
      }
      if (budget == 0) break;
      (void)r.get_block_offset();
    }
  } catch (const codec::fatal_error&) {
  }
  return 0;
}

#endif
