// The template document read as an element table: one row per opening tag, one class per
// distinct tag, and the rules that name members, containers and accessors.
#ifndef VORNGEN_SCHEMA_HPP
#define VORNGEN_SCHEMA_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorngen {

struct Attribute {
  std::string name;
  std::string value;  // a type name for typed attributes, the value itself for fixed ones
  bool typed = false;
};

struct Class;

// One opening tag of the document, at its place in the tree.
struct Row {
  int line = 0;  // in the document, from 1
  int depth = 0;
  std::string tag;
  std::vector<Attribute> attributes;
  Row* parent = nullptr;
  std::vector<Row*> children;
  Class* cls = nullptr;
};

struct Child {
  Class* cls = nullptr;
  bool link = false;  // held at most once (maxOccurs absent or "1")
};

// What an element class answers for an attribute name it lacks, found on its ancestors.
struct Inherited {
  std::string name;
  std::string type;  // getter result type
};

struct Class {
  std::string tag;
  std::string name;
  std::string plural;
  const Row* row = nullptr;  // the defining (first) occurrence
  std::vector<const Attribute*> attributes;
  std::vector<Child> children;
  std::vector<Inherited> inherited;
  bool held_as_link = false;
  bool held_as_list = false;

  bool has_typed() const;
  bool leaf() const { return children.empty(); }
};

struct Schema {
  std::string document;  // the template document, byte for byte
  std::string xmlns;
  std::vector<std::unique_ptr<Row>> rows;  // document order
  std::vector<std::unique_ptr<Class>> classes;  // order of the defining rows; classes[0] is the root
  std::map<std::string, Class*> by_tag;

  const Class& root() const { return *classes.front(); }
};

// Parses the document; throws std::runtime_error naming the line on anything unexpected.
Schema parse(const std::string& document);

// Naming rules.
std::string capitalized(const std::string& s);
std::string plural_of(const std::string& class_name);
// The root's pools in their order (see the pool sort keys of the rules), the root itself left out.
std::vector<const Class*> pool_order(const Schema& s);
// Whether the class is a child of the root (reached through the root's own accessors).
bool held_by_root(const Schema& s, const Class& c);
bool is_type_name(const std::string& value);
enum class FixedKind { integer, decimal, text };
FixedKind fixed_kind(const std::string& value);
// Result type of an attribute's getter: by type for typed attributes (bool for boolean,
// Particle_t for Particle_t), by kind of value (int, float, std::string) for fixed ones.
std::string getter_type(const Attribute& a);

}  // namespace vorngen

#endif  // VORNGEN_SCHEMA_HPP
