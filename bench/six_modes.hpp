// The six modes of a data file and records of differing sizes, so that compressed blocks end
// inside records: the files that position_compare and move_cost_bench write. Public interface
// only, so that both build against any build of the library.
#ifndef BENCH_SIX_MODES_HPP
#define BENCH_SIX_MODES_HPP

#include <cstddef>
#include <string>

#include "vorn_s.hpp"

namespace bench {

struct Mode {
  const char* name;
  int compression;
  int integrity;
};

const Mode k_modes[] = {
    {"plain", vorn_s::k_no_compression, vorn_s::k_no_integrity},
    {"plain+crc", vorn_s::k_no_compression, vorn_s::k_crc32_integrity},
    {"zlib", vorn_s::k_z_compression, vorn_s::k_no_integrity},
    {"zlib+crc", vorn_s::k_z_compression, vorn_s::k_crc32_integrity},
    {"bzip2", vorn_s::k_bz2_compression, vorn_s::k_no_integrity},
    {"bzip2+crc", vorn_s::k_bz2_compression, vorn_s::k_crc32_integrity},
};

inline void make_record(vorn_s::VORN& record, int id) {
  record.clear();
  vorn_s::PhysicsEvent& e = *record.addPhysicsEvents(1).begin();
  e.setEventNo(id);
  e.setRunNo(id % 13);
  for (int i = 0; i < (id * 37) % 90; ++i)
    e.addDataVersionStrings(1).begin()->setText(std::string(size_t(i % 40), char('a' + i % 26)));
}

}  // namespace bench

#endif  // BENCH_SIX_MODES_HPP
