// Arbitrary items after the compiled header, read once by the direct reader and once by the
// sequencer: both must read the same records and stop at the same error, and every record read
// must be written alike by the generated writer and the general streamers. A difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_fuzz.hpp"
#include "vorn_s.hpp"
#include "vorn_s_detail.hpp"

namespace {

struct reading {
  std::vector<std::string> records;  // each re-encoded
  std::string error;
};

// Record bytes as the generated writer and the general streamers encode them, which must agree;
// each stream reused, each record taken from a fresh start of its buffer.
class encoder {
 public:
  encoder() : m_stream(m_out), m_general_stream(m_general_out) {}
  std::string encode(vorn_s::VORN& record) {
    const std::string bytes = take(m_out, m_stream, record);
    if (bytes != general_take(record)) {
      std::fprintf(stderr, "writers differ on a record of %zu bytes\n", bytes.size());
      std::abort();
    }
    return bytes;
  }

 private:
  static std::string take(std::ostringstream& out, vorn_s::ostream& stream, vorn_s::VORN& record) {
    out.str("");
    stream << record;
    return out.str();
  }
  std::string general_take(vorn_s::VORN& record) {
    vorn_s::detail::switch_scope<bool> writers(vorn_s::detail::stream_switches::general_writing, true);
    return take(m_general_out, m_general_stream, record);
  }

  std::ostringstream m_out, m_general_out;
  vorn_s::ostream m_stream, m_general_stream;
};

reading read_through(record_fuzz::matched_reader& reader, const uint8_t* data, size_t size, bool general) {
  static encoder enc;
  reading r;
  reader.read(data, size, [&](vorn_s::istream& is) {
    vorn_s::detail::switch_scope<bool> readers(vorn_s::detail::stream_switches::general_reading, general);
    try {
      vorn_s::VORN record;
      while (is >> record) r.records.push_back(enc.encode(record));
    } catch (const std::runtime_error& e) {
      r.error = e.what();
    }
  });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  record_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static record_fuzz::matched_reader direct_reader;
  static record_fuzz::matched_reader general_reader;
  const reading direct = read_through(direct_reader, data, size, false);
  const reading general = read_through(general_reader, data, size, true);
  if (direct.error != general.error || direct.records != general.records) {
    std::fprintf(stderr, "readers differ: %zu records, error \"%s\" (direct) against %zu, \"%s\" (general)\n",
                 direct.records.size(), direct.error.c_str(), general.records.size(), general.error.c_str());
    std::abort();
  }
  return 0;
}
