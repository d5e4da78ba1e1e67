/*
 * Turns a template document, one tag per line with two blanks of indent per level, into a schema,
 * and answers naming and ordering questions about it. parse builds the tree of rows, derives one
 * class per distinct tag, links classes to their children and last has collect_inherited search
 * the ancestors; each pass reads what the earlier ones filled in. Rows and classes refer to each
 * other by plain pointers into objects the schema owns, so it must outlive them. Malformed input
 * ends in a std::runtime_error, never in a partial schema.
 */
#include "schema.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "rules.hpp"

namespace vorngen {

namespace {

[[noreturn]] void fail(int line, const std::string& what) {
  throw std::runtime_error("template document line " + std::to_string(line) + ": " + what);
}

// Without the cast a negative char, as a non-ASCII byte is where char is signed, would be
// undefined behaviour in std::isalnum.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Parses ` name="value"` pairs up to the end of an opening tag.
std::vector<Attribute> parse_attributes(const std::string& text, size_t& pos, int line) {
  std::vector<Attribute> attributes;
  while (pos < text.size() && text[pos] == ' ') {
    ++pos;
    // The blank just passed belongs to the tag's ending, which the caller compares as a whole, so
    // pos steps back onto it.
    if (text[pos] == '/' || text[pos] == '>') {
      --pos;
      break;
    }
    const size_t name_begin = pos;
    while (pos < text.size() && is_name_char(text[pos])) ++pos;
    if (pos == name_begin || text.compare(pos, 2, "=\"") != 0) fail(line, "malformed attribute");
    Attribute a;
    a.name = text.substr(name_begin, pos - name_begin);
    pos += 2;
    const size_t value_end = text.find('"', pos);
    if (value_end == std::string::npos) fail(line, "unterminated attribute value");
    a.value = text.substr(pos, value_end - pos);
    a.typed = is_type_name(a.value);
    pos = value_end + 1;
    attributes.push_back(a);
  }
  // The strict comparison of neighbours also rejects a repeated name.
  for (size_t i = 1; i < attributes.size(); ++i)
    if (!(attributes[i - 1].name < attributes[i].name)) fail(line, "attributes not in byte order");
  return attributes;
}

}  // namespace

// An untyped attribute takes its type from the form of its literal: "3" gives int, "2.5" float,
// "2.5.1" std::string. Among the type names, "string" has no branch and reaches the final return,
// as would a name added to is_type_name alone.
std::string getter_type(const Attribute& a) {
  if (a.typed) {
    if (a.value == "int") return "int";
    if (a.value == "long") return "int64_t";
    if (a.value == "float") return "float";
    if (a.value == "boolean") return "bool";
    if (a.value == "Particle_t") return "Particle_t";
    return "std::string";
  }
  switch (fixed_kind(a.value)) {
    case FixedKind::integer: return "int";
    case FixedKind::decimal: return "float";
    case FixedKind::text: return "std::string";
  }
  return "std::string";
}

namespace {

// One tag may sit under different parents, so the search climbs from each of its rows. Ancestors
// contribute the attributes of their class, those of the tag's first occurrence, and a name the
// class has itself hides theirs.
void collect_inherited(Schema& schema) {
  std::map<const Class*, std::vector<const Row*>> occurrences;
  for (const auto& row : schema.rows) occurrences[row->cls].push_back(row.get());
  for (auto& cls : schema.classes) {
    std::set<std::string> own;
    for (const Attribute* a : cls->attributes) own.insert(a->name);
    std::map<std::string, std::string> found;
    for (const Row* at : occurrences[cls.get()]) {
      for (const Row* up = at->parent; up; up = up->parent) {
        for (const Attribute* a : up->cls->attributes) {
          if (own.count(a->name)) continue;
          const std::string type = getter_type(*a);
          auto it = found.find(a->name);
          if (it == found.end())
            found[a->name] = type;
          else if (it->second != type)
            it->second = "int";  // ancestors disagree (int against Particle_t): the stored int
        }
      }
    }
    // The map is ordered by name, so the list does not depend on which ancestor was met first.
    for (const auto& [name, type] : found) cls->inherited.push_back({name, type});
  }
}

}  // namespace

bool Class::has_typed() const {
  return std::any_of(attributes.begin(), attributes.end(), [](const Attribute* a) { return a->typed; });
}

std::string capitalized(const std::string& s) {
  std::string r = s;
  if (!r.empty()) r[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r[0])));
  return r;
}

// Expects the capitalized name: "Vertex" gives "Vertices", but "vertex" would match no rule and
// become "vertexs".
std::string plural_of(const std::string& class_name) {
  for (const NameRule& rule : k_rules.plurals)
    if (class_name == rule.from) return rule.to;
  return class_name + "s";
}

namespace {

std::string pool_sort_key(const Class& c) {
  for (const NameRule& rule : k_rules.pool_sort_keys)
    if (c.tag == rule.from) return rule.to;
  return c.tag;
}

}  // namespace

std::vector<const Class*> pool_order(const Schema& s) {
  std::vector<const Class*> order;
  // Index 0 is skipped because the root's row comes first and so makes the first class.
  for (size_t i = 1; i < s.classes.size(); ++i) order.push_back(s.classes[i].get());
  std::stable_sort(order.begin(), order.end(),
                   [](const Class* a, const Class* b) { return pool_sort_key(*a) < pool_sort_key(*b); });
  return order;
}

bool held_by_root(const Schema& s, const Class& c) {
  for (const Child& ch : s.root().children)
    if (ch.cls == &c) return true;
  return false;
}

bool is_type_name(const std::string& value) {
  return value == "int" || value == "long" || value == "float" || value == "boolean" ||
         value == "string" || value == "Particle_t";
}

// Only plain digits count, with at most one point between them: "-1", "1e5", ".5", "5." and an
// empty value are all text.
FixedKind fixed_kind(const std::string& value) {
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return FixedKind::integer;
  const size_t point = value.find('.');
  const auto digits = [&](size_t from, size_t to) {
    return to > from && std::all_of(value.begin() + from, value.begin() + to, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (point != std::string::npos && digits(0, point) && digits(point + 1, value.size())) return FixedKind::decimal;
  return FixedKind::text;
}

Schema parse(const std::string& document) {
  Schema schema;
  schema.document = document;
  std::vector<Row*> open;  // rows whose closing line is still to come
  size_t begin = 0;
  int line = 0;
  while (begin < document.size()) {
    ++line;
    const size_t end = document.find('\n', begin);
    if (end == std::string::npos) fail(line, "missing final line feed");
    const std::string text = document.substr(begin, end - begin);
    begin = end + 1;

    const size_t blanks = text.find_first_not_of(' ');
    // The npos test must come first, as an empty or all-blank line has no character to index. Four
    // blanks give depth 2; three are refused.
    if (blanks == std::string::npos || blanks % 2 != 0 || text[blanks] != '<')
      fail(line, "expected a tag indented by two blanks per level");
    const int depth = static_cast<int>(blanks / 2);

    if (text.compare(blanks, 2, "</") == 0) {
      // The whole line is compared, so even a trailing blank after the closing tag is refused.
      if (open.empty() || open.back()->depth != depth || text != std::string(blanks, ' ') + "</" + open.back()->tag + ">")
        fail(line, "unexpected closing tag");
      open.pop_back();
      continue;
    }

    auto row = std::make_unique<Row>();
    row->line = line;
    row->depth = depth;
    size_t pos = blanks + 1;
    while (pos < text.size() && is_name_char(text[pos])) ++pos;
    row->tag = text.substr(blanks + 1, pos - blanks - 1);
    if (row->tag.empty()) fail(line, "tag without a name");
    row->attributes = parse_attributes(text, pos, line);
    bool leaf;
    if (text.compare(pos, std::string::npos, " />") == 0)
      leaf = true;
    else if (text.compare(pos, std::string::npos, ">") == 0)
      leaf = false;
    else
      fail(line, "tag does not end in \" />\" or \">\"");

    // A root needs no open row; any other tag needs the innermost open row exactly one level up.
    // Leaves are never pushed, so a tag after a leaf at depth 2 is its sibling, and one at depth 3
    // fails.
    if (open.empty() != (depth == 0) || (!open.empty() && open.back()->depth != depth - 1))
      fail(line, "tag at the wrong depth");
    if (depth == 0 && !schema.rows.empty()) fail(line, "a second root tag");
    row->parent = open.empty() ? nullptr : open.back();
    // The pointer stays good after the move below and as the vector grows, since only the owning
    // pointer is moved.
    if (row->parent) row->parent->children.push_back(row.get());
    if (!leaf) open.push_back(row.get());
    schema.rows.push_back(std::move(row));
  }
  if (!open.empty()) fail(line, "unclosed tag " + open.back()->tag);
  if (schema.rows.empty() || schema.rows.front()->tag != "VORN") fail(1, "the root tag must be VORN");

  // One class per distinct tag, defined by its first occurrence.
  std::map<std::string, const Class*> by_name;
  // Later rows of a known tag only get the class pointer; their own attributes and children do not
  // change the class.
  for (const auto& row : schema.rows) {
    auto it = schema.by_tag.find(row->tag);
    if (it != schema.by_tag.end()) {
      row->cls = it->second;
      continue;
    }
    auto cls = std::make_unique<Class>();
    cls->tag = row->tag;
    cls->name = capitalized(row->tag);
    // Tags differing only in the case of their first letter, such as "hit" and "Hit", would both
    // give class "Hit".
    const auto [same, fresh] = by_name.emplace(cls->name, cls.get());
    if (!fresh) fail(row->line, "tag " + row->tag + " gives the class name of tag " + same->second->tag);
    cls->plural = plural_of(cls->name);
    cls->row = row.get();
    for (const Attribute& a : row->attributes) cls->attributes.push_back(&a);
    row->cls = cls.get();
    schema.by_tag[row->tag] = cls.get();
    schema.classes.push_back(std::move(cls));
  }
  // Needs a separate pass, because a child's row follows its parent's and has no class until the
  // loop above is done.
  for (auto& cls : schema.classes) {
    for (const Row* child : cls->row->children) {
      auto max = std::find_if(child->attributes.begin(), child->attributes.end(),
                              [](const Attribute& a) { return a.name == "maxOccurs"; });
      // A missing maxOccurs counts as "1", a link; any other value makes a list. The flags sit on
      // the child's class, so a conflict between two different parents is caught too.
      const bool link = max == child->attributes.end() || max->value == "1";
      (link ? child->cls->held_as_link : child->cls->held_as_list) = true;
      if (child->cls->held_as_link && child->cls->held_as_list)
        fail(child->line, child->tag + " is held both as a list and as a link");
      cls->children.push_back({child->cls, link});
    }
  }

  const Row& root = *schema.rows.front();
  for (const Attribute& a : root.attributes)
    if (a.name == "xmlns") schema.xmlns = a.value;
  if (schema.xmlns.empty()) fail(1, "the root carries no xmlns");

  collect_inherited(schema);
  return schema;
}

}  // namespace vorngen
