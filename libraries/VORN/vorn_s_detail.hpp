// Helpers of the generated element classes; not part of the library's interface.
#ifndef VORN_S_DETAIL_HPP
#define VORN_S_DETAIL_HPP

#include <climits>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "particleType.hpp"
#include "vorn_s_base.hpp"

namespace vorn_s {
namespace detail {

// getAttribute's answer: the value's address, its code stored through atype when asked for.
inline const void* answer(vorn_type* atype, vorn_type code, const void* value) {
  if (atype) *atype = code;
  return value;
}

// The value of an attribute that an ancestor of `self` carries. Throws, naming the getter,
// when no element on the chain has it or it has another kind of value.
template <class T>
T inherited(const VORN_Element* self, const char* name, const char* getter);
template <>
int inherited<int>(const VORN_Element*, const char*, const char*);
template <>
bool inherited<bool>(const VORN_Element*, const char*, const char*);
template <>
Particle_t inherited<Particle_t>(const VORN_Element*, const char*, const char*);
template <>
int64_t inherited<int64_t>(const VORN_Element*, const char*, const char*);
template <>
float inherited<float>(const VORN_Element*, const char*, const char*);
template <>
std::string inherited<std::string>(const VORN_Element*, const char*, const char*);

// Element `index` of a list (negative counts from the end), checked against its size.
template <class List>
auto& element(List& list, int index, const char* getter) {
  if (index < -list.size() || index >= list.size())
    throw std::runtime_error(std::string(getter) + " error - no element at index " + std::to_string(index));
  return list(index);
}

inline void write_indent(std::ostream& out, int indent) {
  for (int i = 0; i < indent; ++i) out.put(' ');
}

// Children are rendered two blanks deeper; saturates instead of overflowing.
inline int child_indent(int indent) { return indent > INT_MAX - 2 ? INT_MAX : indent + 2; }

// One mapping for every stored value: 0 is false, anything else true.
inline const char* boolean_text(int value) { return value != 0 ? "true" : "false"; }

// Text for an XML attribute value: & < > and " become entities, every other byte stays.
std::string xml_escaped(const std::string& text);

// The compiled template document, which the record streams write as a file's header and match a
// file's header against; given here so that the stream runtime needs no generated declaration.
std::string compiled_document();

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_DETAIL_HPP
