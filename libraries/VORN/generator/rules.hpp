// The exceptions the generated code makes to its own naming and layout rules, and the runtime
// it is written for: every special case of the generator is an entry of k_rules.
#ifndef VORNGEN_RULES_HPP
#define VORNGEN_RULES_HPP

#include "vorn_s_base.hpp"

namespace vorngen {

struct NameRule {
  const char* from;
  const char* to;
};

struct Rules {
  // Plural class names (in the add, delete and list getters) that are not the class name
  // followed by "s".
  NameRule plurals[3];
  // Tags whose pool sorts as another tag would: the root declares its pools, and the getters
  // of its pool-wide views, in byte order of the tags otherwise.
  NameRule pool_sort_keys[1];
  // The runtime version vorn_s.hpp checks at compile time: the runtime's own constant.
  int runtime_version;
};

inline constexpr Rules k_rules = {
    {{"Momentum", "Momenta"}, {"Properties", "PropertiesList"}, {"Vertex", "Vertices"}},
    {{"tulmContext", "cdcContext"}},
    vorn_s::k_runtime_version,
};

// One rule follows from the schema, not from names: the root's own children (geometry,
// physicsEvent) are reached through the root's child accessors, whose list getters have the
// names a pool-wide view would have, so the root gives those classes no pool-wide view
// (see held_by_root).

}  // namespace vorngen

#endif  // VORNGEN_RULES_HPP
