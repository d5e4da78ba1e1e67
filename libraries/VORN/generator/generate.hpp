// The sources vorngen writes from a schema, as texts, so that they can be compared without files.
#ifndef VORNGEN_GENERATE_HPP
#define VORNGEN_GENERATE_HPP

#include <string>
#include <vector>

#include "schema.hpp"

namespace vorngen {

struct Source {
  std::string name;  // file name, no directory
  std::string text;
};

// The element classes split into `parts` runs of consecutive classes (document order) of about
// equal compile cost, none empty. Throws when there are fewer classes than parts.
std::vector<std::vector<const Class*>> partition(const Schema& s, int parts);

// vorn_s.hpp, vorn_s_record.cpp (the root record) and vorn_s_elements_N.cpp for N = 1 to
// `parts` (each a run of element classes, compiled apart).
std::vector<Source> library_sources(const Schema& s, int parts);

// The test support: vorn_s_testkit.hpp, its internal declarations vorn_s_testkit_fill.hpp,
// vorn_s_testkit.cpp and vorn_s_testkit_N.cpp for N = 1 to `parts`.
std::vector<Source> testkit_sources(const Schema& s, int parts);

}  // namespace vorngen

#endif  // VORNGEN_GENERATE_HPP
