#include "vorn_s_detail.hpp"

#include <cstdint>

#include "particleType.hpp"
#include "vorn_s_base.hpp"

namespace vorn_s {
namespace detail {

namespace {

const void* lookup(const VORN_Element* self, const char* name, const char* getter, vorn_type& code) {
  const void* value = self->getAttribute(name, &code);
  if (!value)
    throw std::runtime_error(std::string(getter) + " error - no element above carries attribute " + name);
  return value;
}

[[noreturn]] void wrong_kind(const char* name, const char* getter) {
  throw std::runtime_error(std::string(getter) + " error - attribute " + name + " holds another kind of value");
}

}  // namespace

template <>
int inherited<int>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_int && code != k_vorn_boolean && code != k_vorn_Particle_t) wrong_kind(name, getter);
  return *static_cast<const int*>(value);
}

template <>
bool inherited<bool>(const VORN_Element* self, const char* name, const char* getter) {
  return inherited<int>(self, name, getter) != 0;
}

template <>
Particle_t inherited<Particle_t>(const VORN_Element* self, const char* name, const char* getter) {
  return static_cast<Particle_t>(inherited<int>(self, name, getter));
}

template <>
int64_t inherited<int64_t>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_long) wrong_kind(name, getter);
  return *static_cast<const int64_t*>(value);
}

template <>
float inherited<float>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_float) wrong_kind(name, getter);
  return *static_cast<const float*>(value);
}

template <>
std::string inherited<std::string>(const VORN_Element* self, const char* name, const char* getter) {
  vorn_type code = k_vorn_unknown;
  const void* value = lookup(self, name, getter, code);
  if (code != k_vorn_unknown && code != k_vorn_string && code != k_vorn_anyURI) wrong_kind(name, getter);
  return *static_cast<const std::string*>(value);
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace vorn_s
