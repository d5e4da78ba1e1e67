// The exceptions the generated code makes to its own naming and layout rules, and the runtime
// it is written for. Every special case of the generator is an entry here.
#ifndef VORNGEN_RULES_HPP
#define VORNGEN_RULES_HPP

#include "vorn_s_base.hpp"

namespace vorngen {

struct NameRule {
  const char* from;
  const char* to;
};

struct Rules {
  // Plurals (add, delete and list getters) that are not the class name followed by "s".
  NameRule plurals[3];
  // Tags whose pool the root keeps where another tag would sort: the pools are in byte order of
  // their tags otherwise. Stored data does not depend on it, but the census of the pools
  // (VORN's getters, the test kit) follows this order.
  NameRule pool_sort_keys[1];
  // The runtime version vorn_s.hpp checks at compile time.
  int runtime_version;
};

inline constexpr Rules k_rules = {
    {{"Momentum", "Momenta"}, {"Properties", "PropertiesList"}, {"Vertex", "Vertices"}},
    {{"tulmContext", "cdcContext"}},
    vorn_s::k_runtime_version,
};

// A rule that follows from the schema rather than from a name: the root's own children
// (geometry, physicsEvent) are reached through the root's child accessors, so the root gives them
// no pool-wide view of its own; the two getters would share a name.

}  // namespace vorngen

#endif  // VORNGEN_RULES_HPP
