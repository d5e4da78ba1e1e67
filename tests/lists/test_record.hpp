// A miniature record for the list tests: a root with three pools (owners, items, leaves), an
// owner list at the top, an item list in each owner and a leaf link in each item. It is shaped
// like the generated classes: private constructors under a parent, destructors that delete
// their children through del(-1, 0), a side beside every pool and a clear that goes pool by pool.
#ifndef TESTS_LISTS_TEST_RECORD_HPP
#define TESTS_LISTS_TEST_RECORD_HPP

#include <atomic>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn_s_list.hpp"

namespace vorn_s {
namespace test {

class Record;

class Leaf : public VORN_Element {
  friend class VORN_ElementList<Leaf>;
  explicit Leaf(VORN_Element* parent) : VORN_Element(parent) { ++live; }

 public:
  ~Leaf() override { --live; }
  inline static std::atomic<int> live{0};
};

class Item : public VORN_Element {
  friend class VORN_ElementList<Item>;
  explicit Item(VORN_Element* parent);

 public:
  ~Item() override {
    m_leaf_link.del(-1, 0);
    --live;
    ++destroyed;
  }
  std::string toString(int indent) override { return std::string(indent, ' ') + name + "\n"; }
  std::string toXML(int indent) override {
    return std::string(indent, ' ') + "<item name=\"" + name + "\"/>\n";
  }
  VORN_Element* parent() const { return m_parent; }
  VORN* host() const { return m_host; }

  std::string name;
  VORN_ElementLink<Leaf> m_leaf_link;

  inline static std::atomic<int> live{0};
  inline static std::atomic<int> destroyed{0};
  // When positive, counts down with every construction; the one that reaches 0 throws.
  inline static int fail_countdown = 0;
};

class Owner : public VORN_Element {
  friend class VORN_ElementList<Owner>;
  explicit Owner(VORN_Element* parent);

 public:
  ~Owner() override { m_item_list.del(-1, 0); }
  VORN_ElementList<Item> m_item_list;
};

// Stands in for the root record: its own host (as an opaque address) and owner of the pools.
class Record : public VORN_Element {
 public:
  Record() : m_owner_list(owner_side, this) { m_host = reinterpret_cast<VORN*>(this); }
  ~Record() override { clear(); }
  VORN* host() const { return m_host; }

  void clear() {
    pools.begin_clear();
    m_owner_list.del(-1, 0);
    pools.end_clear();
  }

  VORN_Pools pools;
  detail::element_pool<Owner> owners{pools};
  detail::element_pool<Item> items{pools};
  detail::element_pool<Leaf> leaves{pools};
  VORN_PoolSide<Owner> owner_side{pools, owners};
  VORN_PoolSide<Item> item_side{pools, items};
  VORN_PoolSide<Leaf> leaf_side{pools, leaves};
  VORN_ElementList<Owner> m_owner_list;
};

inline Item::Item(VORN_Element* parent)
    : VORN_Element(parent), m_leaf_link(reinterpret_cast<Record*>(m_host)->leaf_side, this) {
  if (fail_countdown > 0 && --fail_countdown == 0) throw std::runtime_error("item refused");
  ++live;
}

inline Owner::Owner(VORN_Element* parent)
    : VORN_Element(parent), m_item_list(reinterpret_cast<Record*>(m_host)->item_side, this) {}

// The elements of a pool in its order, as their class: a node holds its element as the base.
template <class E>
std::vector<E*> elements_of(const detail::pool_nodes& pool) {
  std::vector<E*> all;
  for (VORN_Element* node : pool) all.push_back(static_cast<E*>(node));
  return all;
}

using ItemList = VORN_ElementList<Item>;
using ItemLink = VORN_ElementLink<Item>;

// Builds runs in a record and reads pools and views back as text.
struct Scene {
  Record rec;

  // A new owner whose item list holds the named items, appended at the pool's end.
  ItemList& make(std::initializer_list<const char*> names) {
    Owner& owner = *rec.m_owner_list.add(1, -1).begin();
    if (names.size() != 0) name(owner.m_item_list.add(static_cast<int>(names.size()), -1), names);
    return owner.m_item_list;
  }
  Owner& owner_of(const ItemList& list) { return static_cast<Owner&>(*list.front().parent()); }

  static void name(const ItemList& view, std::initializer_list<const char*> names) {
    auto it = view.begin();
    for (const char* n : names) (it++)->name = n;
  }

  // Pool contents in order; "-" marks a node without an element.
  std::string pool() const {
    std::string text;
    for (const VORN_Element* item : rec.items) text += std::string(text.empty() ? "" : " ") + label(item);
    return text;
  }
  // What a node holds: an element's name, "-" for no element, "end" for the pool's end.
  std::string at(ItemList::iterator it) const {
    if (it == rec.items.end()) return "end";
    return label(*static_cast<VORN_PoolList<Item>::iterator>(it));
  }
  // The elements from begin() to end() (at most size() + 2 of them, to stop a runaway walk).
  static std::string names(const ItemList& view) {
    std::string text;
    int guard = view.size() + 2;
    for (auto it = view.begin(); it != view.end() && guard-- > 0; ++it)
      text += std::string(text.empty() ? "" : " ") + label(*static_cast<VORN_PoolList<Item>::iterator>(it));
    return text;
  }
  // A node holds its element as the base class.
  static std::string label(const VORN_Element* node) {
    return node == nullptr ? "-" : static_cast<const Item*>(node)->name;
  }
};

// White-box access for the list tests: the views' range operations and positions, and the
// parked views of a pool's side. Classes derived from a view and from a side take pointers to
// those protected members, which then apply to any view or side.
class Probe {
  using List = VORN_ElementList<Item>;
  struct view : List {
    static auto insert_run() { return &view::insert; }
    static auto erase_run() { return &view::erase; }
    static auto first_node() { return &view::m_first_iter; }
    static auto last_node() { return &view::m_last_iter; }
    static auto next_parked() { return &view::m_next_parked; }
  };
  struct side : detail::pool_side_nodes {
    static auto parked_views() { return &side::m_parked; }
  };

 public:
  static List::iterator insert(List& list, int start, int count) { return (list.*view::insert_run())(start, count); }
  static List::iterator erase(List& list, int start, int count) { return (list.*view::erase_run())(start, count); }
  static List::iterator first(const List& list) { return list.*view::first_node(); }
  static List::iterator last(const List& list) { return list.*view::last_node(); }
  static std::size_t parked(const VORN_PoolSide<Item>& pool_side) {
    std::size_t n = 0;
    for (const detail::view_base* v = pool_side.*side::parked_views(); v != nullptr; v = v->*view::next_parked()) ++n;
    return n;
  }
  // Destroys an element unlinked by erase and gives its block back to the record's storage, as
  // the pool's side does.
  static void destroy(Record& rec, Item* item) {
    if constexpr (detail::record_storage::holds<Item>()) {
      item->~Item();
      rec.pools.storage().give(item, detail::record_storage::block(sizeof(Item)));
    } else {
      delete item;
    }
  }
};

}  // namespace test

}  // namespace vorn_s

#endif  // TESTS_LISTS_TEST_RECORD_HPP
