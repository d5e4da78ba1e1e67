// The command's filter over arbitrary items after the compiled header. The records it keeps are
// written through an output record stream in the modes the first byte picks (bits 0-1: none,
// zlib, bzip2; bit 2: CRC-32), read back, and must read back whole, as the filter left them and
// as they were written: writing them again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "record_fuzz.hpp"
#include "trelkin_strip.hpp"
#include "vorn_s.hpp"

namespace {

[[noreturn]] void fail(const char* what, const char* why = "") {
  std::fprintf(stderr, "fuzz_strip: %s %s\n", what, why);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Modes {
  int compression;
  int integrity;
};

Modes modes_of(uint8_t b) {
  static const int compression[] = {vorn_s::k_no_compression, vorn_s::k_z_compression,
                                    vorn_s::k_bz2_compression, vorn_s::k_no_compression};
  return {compression[b & 3], (b & 4) ? vorn_s::k_crc32_integrity : vorn_s::k_no_integrity};
}

void set_modes(vorn_s::ostream& os, const Modes& m) {
  os.setCompression(m.compression);
  os.setIntegrityChecks(m.integrity);
}

// What the filter leaves of a record it keeps.
void check_filtered(vorn_s::VORN& rec) {
  vorn_s::ReactionList reas = rec.getReactions();
  require(reas.size() > 0, "a kept record reads back without reactions");
  require(reas(0).getBeams().size() == 0 && reas(0).getTargets().size() == 0 &&
              reas(0).getRandoms().size() == 0,
          "a kept record reads back with beams, targets or random seeds");
  vorn_s::VertexList vxs = reas(0).getVertices();
  require(vxs.size() > 0, "a kept record reads back without vertices");
  vorn_s::ProductList prods = vxs(0).getProducts();
  require(prods.size() == 1 && prods(0).getType() == KPlus, "a kept record reads back without its one K+");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static record_fuzz::matched_reader input, output;
  if (size < 1) return 0;
  const Modes modes = modes_of(data[0]);

  int kept = 0;
  std::ostringstream written;
  input.read(data + 1, size - 1, [&](vorn_s::istream& is) {
    // Damaged input ends the filtering (the reader's exception); what was kept stays kept.
    vorn_s::ostream os(written);
    set_modes(os, modes);
    vorn_s::VORN rec;
    while (is >> rec) {
      if (!trelkin::strip(rec)) continue;
      try {
        os << rec;
      } catch (const std::runtime_error& e) {
        fail("a kept record cannot be written", e.what());
      }
      ++kept;
    }
  });
  require(bool(written), "the output record stream failed");

  const std::string& header = vorn_s::VORN::DocumentString();
  const std::string file = written.str();
  require(file.compare(0, header.size(), header) == 0, "the output does not begin with the compiled header");
  const std::string items = file.substr(header.size());

  int read_back = 0;
  std::ostringstream rewritten;
  output.read(reinterpret_cast<const uint8_t*>(items.data()), items.size(), [&](vorn_s::istream& is) {
    try {
      vorn_s::ostream os(rewritten);
      set_modes(os, modes);
      vorn_s::VORN rec;
      while (is >> rec) {
        check_filtered(rec);
        os << rec;
        ++read_back;
      }
    } catch (const std::runtime_error& e) {
      fail("the kept records do not read back", e.what());
    }
  });
  require(read_back == kept, "the output reads back a different number of records");
  require(rewritten.str() == file, "the records read back write other bytes than were read");
  return 0;
}
