// A header text followed by fixed items (full records of every element class): the matching of
// a file's header against the compiled one, and the reading of well-formed records under
// whatever it made of them.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"
#include "vorn_s_testkit.hpp"

namespace {

// Two full records, the second with its CRC-32: compression is left to the other targets, it
// would only slow the header's runs down.
std::string fixed_items() {
  std::ostringstream out;
  {
    vorn_s::ostream os(out);
    for (uint64_t seed : {1, 2}) {
      if (seed == 2) os.setIntegrityChecks(vorn_s::k_crc32_integrity);
      vorn_s::VORN record;
      vorn_s::testkit::Values values(seed, true);
      vorn_s::testkit::populate(record, values, 2);
      os << record;
    }
  }
  return out.str().substr(vorn_s::VORN::DocumentString().size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string items = fixed_items();
  std::string file(reinterpret_cast<const char*>(data), size);
  file += items;
  record_fuzz::read_file(file.data(), file.size());
  return 0;
}
