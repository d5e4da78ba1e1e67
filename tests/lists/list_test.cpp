// List and link views: construction, placement of new elements, deletion, indexed access,
// iteration, copies and text forms.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.hpp"

namespace vorn_s {
namespace test {
namespace {

// Names the node a view stands on. The name "end" stands for the pool's end and "-" for a node
// without an element, so positions can be compared as text even where there is nothing to
// dereference.
std::string first_of(const Scene& s, const ItemList& l) { return s.at(Probe::first(l)); }
// The last node belongs to the run, unlike end(), which is one past it. In an empty view first and
// last are the same position.
std::string last_of(const Scene& s, const ItemList& l) { return s.at(Probe::last(l)); }

// ---- construction -------------------------------------------------------------------------

TEST(ListViews, RangeConstructorCountsTheRun) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c"});
  auto& pool = s.rec.items;

  // The two iterators bound a half-open range, so equal ones give an empty view. It still
  // remembers where it stands, here on b, although b isn't part of it.
  ItemList empty(&pool, std::next(pool.begin()), std::next(pool.begin()), nullptr);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(s.at(empty.begin()), "b");
  EXPECT_TRUE(empty.begin() == empty.end());

  // With one element, first and last are the same node, just as in an empty view; only the size
  // tells the two apart.
  ItemList one(&pool, std::next(pool.begin()), std::next(pool.begin(), 2), nullptr);
  EXPECT_EQ(one.size(), 1);
  EXPECT_TRUE(Probe::first(one) == Probe::last(one));
  EXPECT_EQ(Scene::names(one), "b");

  ItemList all(&pool, pool.begin(), pool.end(), nullptr);
  EXPECT_EQ(all.size(), 3);
  EXPECT_EQ(last_of(s, all), "c");
  EXPECT_EQ(a.size(), 3);
}

TEST(ListViews, FreshMembersAreEmptyMutableAndAtThePoolEnd) {
  Scene s;
  s.make({"a"});
  ItemList& fresh = s.make({});
  EXPECT_EQ(fresh.size(), 0);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(first_of(s, fresh), "end");
  EXPECT_EQ(last_of(s, fresh), "end");
  // The list starts at the pool's end but isn't a read-only view: it accepts an addition.
  EXPECT_EQ(fresh.add(1, -1).size(), 1);
  Item& a = s.rec.m_owner_list(0).m_item_list(0);
  EXPECT_EQ(s.rec.m_owner_list(0).m_item_list.size(), 1);
  EXPECT_EQ(a.m_leaf_link.size(), 0);
  EXPECT_TRUE(a.m_leaf_link.begin() == s.rec.leaves.end());
}

// Views own neither nodes nor elements. Three of them go out of scope here, and the only lasting
// change is the element c that add made, hence one more live item and not fewer.
TEST(ListViews, DestroyingViewsLeavesPoolAndElementsAlone) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  const int live = Item::live;
  {
    ItemList copy = a;
    ItemList whole(&s.rec.items, s.rec.items.begin(), s.rec.items.end(), nullptr);
    ItemList added = a.add(1, -1);
    Scene::name(added, {"c"});
  }
  EXPECT_EQ(s.pool(), "a b c");
  EXPECT_EQ(Item::live.load(), live + 1);
}

// ---- add: placement ------------------------------------------------------------------------

struct Placement {
  int start;
  const char* run;  // the list a b c after adding X Y
};
// A start of 0 or more places the new elements in front of that index, and 3 appends. A negative
// start counts places from the back, with -1 behind the last element: in a list of three, -1 means
// place 3 and -4 means place 0.
const Placement kPlacements[] = {
    {0, "X Y a b c"}, {-4, "X Y a b c"}, {1, "a X Y b c"}, {-3, "a X Y b c"},
    {2, "a b X Y c"}, {-2, "a b X Y c"}, {3, "a b c X Y"}, {-1, "a b c X Y"},
};

TEST(ListAdd, PlacesNewElementsWhereStartSays) {
  // Both surroundings matter because the run's first node either has a neighbour in front of it or
  // is the first node of the whole pool.
  for (bool after_other_run : {true, false}) {
    for (const Placement& c : kPlacements) {
      SCOPED_TRACE(std::string("start ") + std::to_string(c.start) +
                   (after_other_run ? " after p q" : " at the pool's beginning"));
      Scene s;
      // Null when there is no run in front, which the checks on p below have to allow for.
      ItemList* p = after_other_run ? &s.make({"p", "q"}) : nullptr;
      ItemList& a = s.make({"a", "b", "c"});
      ItemList& z = s.make({"z"});

      ItemList added = a.add(2, c.start);
      Scene::name(added, {"X", "Y"});

      EXPECT_EQ(s.pool(), std::string(p ? "p q " : "") + c.run + " z");
      EXPECT_EQ(Scene::names(a), c.run);
      EXPECT_EQ(a.size(), 5);
      EXPECT_EQ(Scene::names(added), "X Y");
      EXPECT_EQ(added.size(), 2);
      EXPECT_EQ(s.at(a.end()), "z");  // whatever followed c still follows the run
      EXPECT_EQ(Scene::names(z), "z");
      if (p != nullptr) {
        EXPECT_EQ(Scene::names(*p), "p q");
        EXPECT_EQ(p->size(), 2);
      } else if (c.run[0] == 'X') {
        // New elements in front of a at the pool's beginning must move both the run's start and
        // the pool's start to X.
        EXPECT_TRUE(a.begin() == s.rec.items.begin());
      }
    }
  }
}

// An empty run has no elements to count from, so start is ignored: even 5 and -7, which would be
// out of range elsewhere, place the elements at the position the list stands on.
TEST(ListAdd, OnAnEmptyRunEveryStartPlacesAtThePosition) {
  enum Situation { empty_pool, after_runs, before_run };
  for (Situation where : {empty_pool, after_runs, before_run}) {
    for (int start : {0, -1, 5, -7}) {
      SCOPED_TRACE("situation " + std::to_string(where) + ", start " + std::to_string(start));
      Scene s;
      ItemList* p = where == empty_pool ? nullptr : &s.make({"p", "q"});
      ItemList* list = nullptr;
      ItemList* z = nullptr;
      if (where == before_run) {
        // The list must be filled and then cleared after z exists. A list that was never filled
        // would stand at the pool's end and not on z.
        list = &s.make({"a", "b", "c"});
        z = &s.make({"z"});
        list->clear();  // its position is now z, the first node of another run
        ASSERT_EQ(first_of(s, *list), "z");
      } else {
        list = &s.make({});
      }

      ItemList added = list->add(2, start);
      Scene::name(added, {"X", "Y"});

      // Indexed by the value of the enum, so the order here must match the order of its names.
      const char* expected[] = {"X Y", "p q X Y", "p q X Y z"};
      EXPECT_EQ(s.pool(), expected[where]);
      EXPECT_EQ(Scene::names(*list), "X Y");
      EXPECT_EQ(first_of(s, *list), "X");
      EXPECT_EQ(last_of(s, *list), "Y");
      EXPECT_EQ(list->size(), 2);
      EXPECT_EQ(s.at(added.begin()), "X");
      if (p != nullptr) {
        EXPECT_EQ(Scene::names(*p), "p q");
      }
      // The list shared its position with the first node of z, so the addition must go in front of
      // that node without becoming part of z.
      if (z != nullptr) {
        EXPECT_EQ(Scene::names(*z), "z");
        EXPECT_EQ(z->size(), 1);
      }
    }
  }
}

TEST(ListAdd, PositionOnAnotherRunsFirstNode) {
  // A view made right at z, the first node of another run, places in front of that run.
  Scene s;
  ItemList& p = s.make({"p"});
  ItemList& z = s.make({"z", "w"});
  auto at_z = Probe::first(z);
  // Made with an owner as its parent, this view accepts add and clear, while the views made with a
  // null parent in the immutable tests refuse both.
  ItemList view(s.rec.item_side, at_z, at_z, &s.owner_of(p));
  Scene::name(view.add(2, -1), {"X", "Y"});
  EXPECT_EQ(s.pool(), "p X Y z w");
  EXPECT_EQ(Scene::names(z), "z w");
  EXPECT_EQ(Scene::names(p), "p");
  EXPECT_EQ(Scene::names(view), "X Y");
  // Clearing removes just the nodes the view added and leaves z and w, although the view started
  // out on z.
  view.clear();
  EXPECT_EQ(s.pool(), "p z w");
}

// A count of zero or less is settled before start is looked at, so even 100 and INT_MIN do no
// harm. The view returned is empty.
TEST(ListAdd, CountZeroOrNegativeMakesNothing) {
  for (int count : {0, -1, -3, INT_MIN}) {
    for (int start : {0, 1, 2, 3, -1, -2, -3, -4, 100, INT_MIN}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", start " + std::to_string(start));
      Scene s;
      ItemList& a = s.make({"a", "b", "c"});
      ItemList& e = s.make({});
      s.make({"z"});
      const int live = Item::live;
      ItemList none = a.add(count, start);
      ItemList none_empty = e.add(count, start);
      for (const ItemList* v : {&none, &none_empty}) {
        EXPECT_EQ(v->size(), 0);
        EXPECT_TRUE(v->begin() == v->end());
        // The empty result stands at the pool's end, not at the place start named, so z isn't what
        // it points to.
        EXPECT_EQ(s.at(v->begin()), "end");
      }
      EXPECT_EQ(s.pool(), "a b c z");
      EXPECT_EQ(Scene::names(a), "a b c");
      EXPECT_EQ(e.size(), 0);
      EXPECT_EQ(Item::live.load(), live);
    }
  }
}

// With nothing to link, insert only returns the node that start names. Negative starts differ from
// add here: -1 names c itself, where add places behind c. Both -3 and -4 name a, and 3 names z,
// the node that follows the run.
TEST(ListAdd, InsertWithoutCountNamesANodeAndChangesNothing) {
  struct Case {
    int start;
    const char* node;
  };
  const Case cases[] = {{0, "a"},  {-3, "a"}, {-4, "a"}, {1, "b"},
                        {-2, "b"}, {2, "c"},  {-1, "c"}, {3, "z"}};
  for (int count : {0, -2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(count));
      Scene s;
      ItemList& a = s.make({"a", "b", "c"});
      s.make({"z"});
      EXPECT_EQ(s.at(Probe::insert(a, c.start, count)), c.node);
      EXPECT_EQ(s.pool(), "a b c z");
      EXPECT_EQ(Scene::names(a), "a b c");
      EXPECT_EQ(a.size(), 3);
    }
  }
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& fresh = s.make({});
  ItemList& z = s.make({"z"});
  // Cleared only after z was made, so a now stands on z, while fresh was never filled and remains
  // at the pool's end. Start makes no difference to either of them.
  a.clear();
  for (int start : {0, -1, 4, -9}) {
    EXPECT_EQ(s.at(Probe::insert(a, start, 0)), "z");
    EXPECT_EQ(s.at(Probe::insert(fresh, start, -1)), "end");
  }
  EXPECT_EQ(s.pool(), "z");
  EXPECT_EQ(z.size(), 1);
}

// Insert links nodes without making elements for them, shown as "-". They count towards the size,
// so the run is four nodes long with two elements in it.
TEST(ListAdd, InsertLinksNullNodesThatDelSkips) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  s.make({"z"});
  auto first = Probe::insert(a, -1, 2);
  EXPECT_EQ(s.at(first), "-");
  EXPECT_EQ(s.pool(), "a b - - z");
  EXPECT_EQ(a.size(), 4);
  const int live = Item::live;
  // A count of -1 from 0 deletes the whole run. Four nodes go but the number of live items falls
  // by 2, since the null nodes hold nothing to delete.
  a.del(-1, 0);
  EXPECT_EQ(s.pool(), "z");
  EXPECT_EQ(Item::live.load(), live - 2);
}

// The returned view covers just the nodes of its own call: the second one holds d and e, while the
// list itself has grown to five. Their parent is the owner of the list, not the list or the view.
TEST(ListAdd, ReturnsAViewOfExactlyTheNewElementsUnderTheParent) {
  Scene s;
  ItemList& a = s.make({});
  ItemList three = a.add(3, -1);
  EXPECT_EQ(three.size(), 3);
  // The list was empty before, so the new run is the whole list and both views share their first
  // and last nodes.
  EXPECT_TRUE(three.begin() == a.begin());
  EXPECT_TRUE(Probe::last(three) == Probe::last(a));
  Owner& owner = s.rec.m_owner_list(0);
  for (auto it = three.begin(); it != three.end(); ++it) {
    EXPECT_EQ(it->parent(), &owner);
    EXPECT_EQ(it->host(), s.rec.host());
  }
  Scene::name(three, {"a", "b", "c"});
  ItemList two = a.add(2, -1);
  Scene::name(two, {"d", "e"});
  EXPECT_EQ(Scene::names(two), "d e");
  EXPECT_EQ(a.size(), 5);
  EXPECT_EQ(a(-1).name, "e");
  a.del(-1, 0);
  EXPECT_EQ(s.pool(), "");
  EXPECT_EQ(first_of(s, a), "end");
}

// The run add returns belongs to the list it was added to: a change of its length through the
// returned view would go unseen by that list (lost additions, a size that disagrees with its
// run), so the view refuses it as a copy does, while its elements stay changeable through it.
TEST(ListAdd, ReturnedViewRefusesChangesButReachesItsElements) {
  struct Source {
    const char* what;
    std::vector<std::string> before;  // the owner's run before the add
    int count, start;
    bool link;    // added through a link of the owner instead of its item list
    int at;       // where the new elements stand in the owner's run
    const char* run;  // the owner's run afterwards, the new elements named by their place
  };
  const Source sources[] = {
      {"two appended to one", {"a"}, 2, -1, false, 1, "a n0 n1"},
      {"one into the middle", {"a", "b", "c"}, 1, 1, false, 1, "a n0 b c"},
      {"three into an empty list", {}, 3, 0, false, 0, "n0 n1 n2"},
      {"none", {"a"}, 0, -1, false, 0, "a"},
      {"one to a link", {}, 1, -1, true, 0, "n0"},
  };
  const char* const k_add = "VORN_ElementList error - attempt to add to immutable list";
  const char* const k_del = "VORN_ElementList error - attempt to delete from immutable list";
  struct Change {
    const char* what;
    std::function<void(ItemList&)> apply;
    const char* error;
  };
  // The zero counts are here on purpose. On a changeable list add(0, -1) and del(0, 0) do nothing,
  // but on a returned view they throw as well, so the refusal comes before any look at the count.
  const Change changes[] = {
      {"add(1, -1)", [](ItemList& v) { v.add(1, -1); }, k_add},
      {"add(2, 0)", [](ItemList& v) { v.add(2, 0); }, k_add},
      {"add(0, -1)", [](ItemList& v) { v.add(0, -1); }, k_add},
      {"del(1, 0)", [](ItemList& v) { v.del(1, 0); }, k_del},
      {"del(-1, 0)", [](ItemList& v) { v.del(-1, 0); }, k_del},
      {"del(0, 0)", [](ItemList& v) { v.del(0, 0); }, k_del},
      {"clear()", [](ItemList& v) { v.clear(); }, k_del},
  };
  for (const Source& src : sources) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(src.what) + ", " + change.what);
      Scene s;
      s.make({"p"});
      ItemList& list = s.make({});
      // The starting run is made in one call and named through the view it returns, which is
      // allowed because naming changes an element and not the run.
      if (!src.before.empty()) {
        ItemList made = list.add(static_cast<int>(src.before.size()), -1);
        for (int i = 0; i < made.size(); ++i) made(i).name = src.before[i];
      }
      s.make({"z"});
      // Owner 1 is the one made for list, since p was made first. The link has the same parent but
      // a run of its own, which starts out empty.
      ItemLink link(s.rec.item_side, &s.rec.m_owner_list(1));
      // Calling add through the base reference lets one body serve both kinds of view.
      ItemList& owner = src.link ? static_cast<ItemList&>(link) : list;

      ItemList added = owner.add(src.count, src.start);
      ASSERT_EQ(added.size(), src.count);
      int n = 0;
      for (auto it = added.begin(); it != added.end(); ++it) it->name = "n" + std::to_string(n++);
      EXPECT_EQ(Scene::names(owner), src.run);
      // Taken after the naming and before the refused change, so that any trace of that change in
      // the pool, the view or the number of items shows below.
      const std::string pool = s.pool();
      const std::string names = Scene::names(added);
      const int live = Item::live;

      try {
        change.apply(added);
        // Reached only if nothing was thrown. It isn't a runtime_error, so the handler doesn't
        // hide it.
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), change.error);
      }

      EXPECT_EQ(s.pool(), pool);
      EXPECT_EQ(Scene::names(owner), src.run);
      EXPECT_EQ(owner.size(), static_cast<int>(src.before.size()) + src.count);
      EXPECT_EQ(Item::live.load(), live);
      EXPECT_EQ(Scene::names(added), names);
      EXPECT_EQ(added.size(), src.count);
      if (src.count > 0) {
        // Still a view of the same elements: a change through it is a change of the owner's.
        added(-1).name = "L";
        // Written after the last element's name, so that a lone new element, which is first and
        // last at once, ends as F. The final check expects that for a count of 1.
        added(0).name = "F";
        EXPECT_EQ(&added(0), &owner(src.at));
        EXPECT_EQ(owner(src.at).name, "F");
        EXPECT_EQ(owner(src.at + src.count - 1).name, src.count == 1 ? "F" : "L");
      }
    }
  }
}

// The nodes for all three elements are linked before the elements are made. When the second
// constructor throws, the list keeps three nodes with one element among them, and clear can still
// remove them all.
TEST(ListAdd, AConstructorFailureKeepsTheNodesAndLosesNothing) {
  Scene s;
  ItemList& a = s.make({});
  s.make({"z"});
  const int live = Item::live;
  // The second item made from here on throws.
  Item::fail_countdown = 2;
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the text and rethrows, so that the outer check still sees the
          // exception and its type.
          a.add(3, -1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "item refused");
          throw;
        }
      },
      std::runtime_error);
  // The countdown is shared by all items, so it is put back to 0 before the test goes on.
  Item::fail_countdown = 0;
  EXPECT_EQ(a.size(), 3);
  a(0).name = "a";
  // The list was still empty when z was made and stood at the pool's end, so its nodes come behind
  // z.
  EXPECT_EQ(s.pool(), "z a - -");
  EXPECT_EQ(Item::live.load(), live + 1);
  a.clear();
  EXPECT_EQ(s.pool(), "z");
  EXPECT_EQ(Item::live.load(), live);
}

// A link holds more than one element if asked to: add doesn't cap the count at 1, and clear
// removes both.
TEST(ListAdd, LinkTakesAnyCount) {
  Scene s;
  ItemList& a = s.make({"a"});
  Item& item = a(0);
  item.m_leaf_link.add(2, -1);
  EXPECT_EQ(item.m_leaf_link.size(), 2);
  EXPECT_EQ(s.rec.leaves.size(), 2u);
  item.m_leaf_link.clear();
  EXPECT_EQ(item.m_leaf_link.size(), 0);
  EXPECT_TRUE(s.rec.leaves.empty());
}

// ---- indexed access ------------------------------------------------------------------------

TEST(ListIndex, CountsFromEitherEnd) {
  Scene s;
  ItemList& one = s.make({"x"});
  // In a list of one, the first and the last index reach the same object, which the addresses
  // prove.
  EXPECT_EQ(&one(0), &one(-1));
  ItemList& a = s.make({"a", "b", "c"});
  const std::pair<int, const char*> cases[] = {{0, "a"},  {1, "b"},  {2, "c"},
                                               {-1, "c"}, {-2, "b"}, {-3, "a"}};
  for (const auto& c : cases) EXPECT_EQ(a(c.first).name, c.second) << c.first;
  // Without an argument the index is 0.
  EXPECT_EQ(a().name, "a");
  EXPECT_EQ(a.front().name, "a");
  EXPECT_EQ(a.back().name, "c");
}

// Read-only applies to the shape of the run, not to its elements: a name set through a copy is
// seen through the original and through the view of the whole pool, because all three reach the
// same object.
TEST(ListIndex, WorksOnImmutableViewsAndYieldsTheElementItself) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  ItemList copy = a;
  ItemList whole(&s.rec.items, s.rec.items.begin(), s.rec.items.end(), nullptr);
  copy(1).name = "B";
  EXPECT_EQ(a(1).name, "B");
  EXPECT_EQ(whole(-1).name, "B");
  EXPECT_EQ(&*whole.begin(), &a(0));
}

// ---- del and erase -------------------------------------------------------------------------

struct EraseCase {
  // Start comes first here, as in erase, while del takes the count first.
  int start, count;
  const char* left;  // the list P Q R afterwards
  const char* first;
  const char* last;
  const char* result;  // the node erase returns
};
// A negative start counts elements from the back and a negative count means up to the end, so {-2,
// -1} starts at Q, removes Q and R and leaves P. When nothing is left, first and last both move to
// X, the node that follows; otherwise they stay within the run.
const EraseCase kEraseCases[] = {
    {0, -1, "", "X", "X", "X"},         {0, 3, "", "X", "X", "X"},
    {-3, -1, "", "X", "X", "X"},        {1, -1, "P", "P", "P", "X"},
    {-2, -1, "P", "P", "P", "X"},       {-1, 1, "P Q", "P", "Q", "X"},
    {-1, -1, "P Q", "P", "Q", "X"},     {2, 1, "P Q", "P", "Q", "X"},
    {0, 2, "R", "R", "R", "R"},         {-3, 1, "Q R", "Q", "R", "Q"},
    {1, 1, "P R", "P", "R", "R"},
};

TEST(ListDelete, EraseCasesWholeHeadTailMiddle) {
  for (const EraseCase& c : kEraseCases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(c.count));
    // Through del: the same stretch is deleted and unlinked.
    {
      Scene s;
      s.make({"o"});
      ItemList& l = s.make({"P", "Q", "R"});
      ItemList& x = s.make({"X"});
      const int live = Item::live;
      // The arguments are turned round for del, which takes the count before the start.
      l.del(c.count, c.start);
      EXPECT_EQ(Scene::names(l), c.left);
      EXPECT_EQ(first_of(s, l), c.first);
      EXPECT_EQ(last_of(s, l), c.last);
      // The run's own space is left out when it is empty, or the expected text would have two
      // spaces in a row.
      EXPECT_EQ(s.pool(), std::string("o ") + c.left + (*c.left ? " X" : "X"));
      // One item fewer for each node taken out: with P left, two of the three are gone.
      EXPECT_EQ(Item::live.load(), live - (3 - l.size()));
      EXPECT_EQ(Scene::names(x), "X");
    }
    // Erase alone: its result, and it never touches the elements.
    {
      Scene s;
      ItemList& l = s.make({"P", "Q", "R"});
      s.make({"X"});
      // Holds the elements before the erase. Those still in the list are taken out again
      // afterwards, which leaves just the ones whose nodes were erased.
      std::set<Item*> before;
      for (auto it = l.begin(); it != l.end(); ++it) before.insert(&*it);
      EXPECT_EQ(s.at(Probe::erase(l, c.start, c.count)), c.result);
      for (auto it = l.begin(); it != l.end(); ++it) before.erase(&*it);
      for (Item* gone : before) {
        EXPECT_FALSE(gone->name.empty());  // still alive: erase frees nodes only
        // With its node gone, no list reaches this element any more, so it has to be destroyed by
        // hand or it would leak.
        Probe::destroy(s.rec, gone);
      }
    }
  }
}

TEST(ListDelete, OneElementListTakesTheWholeCase) {
  // Each pair is start, then count. All three name the only element, so the deletion empties the
  // list whichever way it is written.
  const std::pair<int, int> cases[] = {{0, 1}, {0, -1}, {-1, 1}};
  for (auto [start, count] : cases) {
    Scene s;
    ItemList& l = s.make({"P"});
    s.make({"X"});
    l.del(count, start);
    EXPECT_EQ(l.size(), 0);
    EXPECT_EQ(first_of(s, l), "X");
    EXPECT_EQ(s.pool(), "X");
  }
}

TEST(ListDelete, FiveElementCases) {
  struct Case {
    int count, start;
    const char* left;
  };
  // For example {2, -3}: -3 in a list of five is index 2, so e2 and e3 go and e0, e1 and e4 stay.
  const Case cases[] = {{-1, 2, "e0 e1"},       {2, 0, "e2 e3 e4"}, {1, -1, "e0 e1 e2 e3"},
                        {-1, -5, ""},           {2, -3, "e0 e1 e4"}, {-1, 0, ""},
                        {1, 2, "e0 e1 e3 e4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("del(" + std::to_string(c.count) + ", " + std::to_string(c.start) + ")");
    Scene s;
    ItemList& l = s.make({"e0", "e1", "e2", "e3", "e4"});
    l.del(c.count, c.start);
    EXPECT_EQ(Scene::names(l), c.left);
    EXPECT_EQ(s.pool(), c.left);
  }
}

// A count of 0 returns before start is checked, and an empty list returns whatever the arguments
// are. With a count other than 0, an out-of-range start on a filled list ends the process, so the
// order of these tests matters.
TEST(ListDelete, NothingToDoChangesNothing) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  ItemList& e = s.make({});
  const int live = Item::live;
  for (int start : {0, 1, 2, 5, -1, -9, INT_MAX, INT_MIN}) a.del(0, start);
  const std::pair<int, int> empty_cases[] = {{-1, 0}, {3, 7}, {-5, -5}, {1, INT_MIN}};
  for (auto [count, start] : empty_cases) e.del(count, start);
  EXPECT_EQ(s.pool(), "a b");
  EXPECT_EQ(Item::live.load(), live);
  EXPECT_EQ(e.size(), 0);
}

TEST(ListDelete, AdjacentListsAndThePoolEnd) {
  {
    Scene s;
    ItemList& l1 = s.make({"P", "Q"});
    ItemList& l2 = s.make({"R", "S"});
    // Both lists now stand on R, one as an empty position and the other as its first element. The
    // next addition to l1 must go in front of R and must not change l2.
    l1.clear();
    EXPECT_EQ(first_of(s, l1), "R");
    EXPECT_EQ(first_of(s, l2), "R");
    EXPECT_EQ(l2.size(), 2);
    Scene::name(l1.add(1, -1), {"N"});
    EXPECT_EQ(s.pool(), "N R S");
    EXPECT_EQ(Scene::names(l1), "N");
    EXPECT_EQ(Scene::names(l2), "R S");
  }
  {
    Scene s;
    s.make({"a"});
    ItemList& last = s.make({"b"});
    ItemList& other = s.make({});
    // This list and the never filled one both stand at the pool's end now. Elements then follow
    // the order of the add calls, U before V, and not the order in which the lists were made.
    last.clear();
    EXPECT_EQ(first_of(s, last), "end");
    Scene::name(other.add(1, -1), {"U"});
    Scene::name(last.add(1, -1), {"V"});
    EXPECT_EQ(s.pool(), "a U V");
  }
}

// Deleting an item also deletes the leaves under it. Of four leaves, two go with a and b; deleting
// the owners then takes the remaining items and, through them, the last leaves.
TEST(ListDelete, DeletesSubtrees) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c"});
  for (auto it = a.begin(); it != a.end(); ++it) it->m_leaf_link.add(1, -1);
  s.make({"z"})(0).m_leaf_link.add(1, -1);
  EXPECT_EQ(s.rec.leaves.size(), 4u);
  a.del(2, 0);
  EXPECT_EQ(s.rec.leaves.size(), 2u);
  s.rec.m_owner_list.del(-1, 0);
  EXPECT_TRUE(s.rec.items.empty());
  EXPECT_TRUE(s.rec.leaves.empty());
  EXPECT_EQ(Leaf::live.load(), 0);
}

TEST(ListDelete, CopyTakenBeforeKeepsItsSize) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c"});
  ItemList copy = a;
  a.del(1, 0);
  // The copy keeps its own count. Only that is read here: its first node was the deleted a, so
  // walking it would start on a node that is gone.
  EXPECT_EQ(copy.size(), 3);
  EXPECT_EQ(a.size(), 2);
}

// ---- immutable views -----------------------------------------------------------------------

void expect_refused(ItemList& view) {
  try {
    view.add(1, -1);
    ADD_FAILURE() << "add accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VORN_ElementList error - attempt to add to immutable list");
  }
  // The pair {1, 5} is out of range for the views passed in. It must throw like the others and not
  // reach the range check, which would end the process.
  const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {1, 5}};
  for (auto [count, start] : cases) {
    try {
      view.del(count, start);
      ADD_FAILURE() << "del accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "VORN_ElementList error - attempt to delete from immutable list");
    }
  }
  EXPECT_THROW(view.clear(), std::runtime_error);
}

TEST(ListImmutable, CopiesAndWholePoolViewsRefuseChanges) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  ItemList& b = s.make({"c"});
  ItemList& e = s.make({});
  ItemList copy = a;
  ItemList empty_copy = e;
  ItemList whole(&s.rec.items, s.rec.items.begin(), s.rec.items.end(), nullptr);
  EXPECT_EQ(whole.size(), 3);
  const int live = Item::live;
  // The empty copy is included because del does nothing on an empty changeable list; a copy has to
  // refuse even then.
  for (ItemList* v : {&copy, &empty_copy, &whole}) expect_refused(*v);
  EXPECT_EQ(s.pool(), "a b c");
  EXPECT_EQ(Item::live.load(), live);
  EXPECT_EQ(Scene::names(copy), "a b");
  // Being copied doesn't make the source read-only: the lists themselves still add and delete.
  EXPECT_NO_THROW(a.add(1, -1));
  EXPECT_NO_THROW(b.del(-1, 0));
}

TEST(ListImmutable, EmptyWholePoolViewStandsAtTheEnd) {
  Scene s;
  ItemList whole(&s.rec.items, s.rec.items.begin(), s.rec.items.end(), nullptr);
  EXPECT_EQ(whole.size(), 0);
  EXPECT_TRUE(whole.begin() == s.rec.items.end());
  EXPECT_TRUE(whole.end() == s.rec.items.end());
}

// Unlike del, slice cuts a range that doesn't fit. Nine from index 1 gives b c d, -9 is taken as
// the beginning, and a start of 4 in a list of four gives an empty view.
TEST(ListImmutable, SliceIsAnImmutableViewOfTheStretch) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c", "d"});
  struct Case {
    int count, start;
    const char* names;
  };
  const Case cases[] = {{2, 1, "b c"}, {-1, 2, "c d"}, {1, -1, "d"}, {9, 1, "b c d"},
                        {-1, -9, "a b c d"}, {0, 1, ""}, {2, 4, ""}};
  for (const Case& c : cases) {
    ItemList part = a.slice(c.count, c.start);
    EXPECT_EQ(Scene::names(part), c.names) << c.count << ", " << c.start;
    EXPECT_THROW(part.add(1, -1), std::runtime_error);
  }
}

// ---- iteration -----------------------------------------------------------------------------

TEST(ListIterator, MovesAcrossRunBorders) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c"});
  ItemList& b = s.make({"x", "y"});
  // Iterators walk the pool, not the run, so the end of a is the first node of b and can be
  // dereferenced as x. A loop has to stop at end() itself, since nothing else marks the border.
  EXPECT_TRUE(a.end() == b.begin());
  EXPECT_EQ(a.end()->name, "x");
  EXPECT_EQ((*a.end()).name, "x");
  EXPECT_EQ(Scene::names(a), "a b c");
  EXPECT_EQ(s.at(b.end()), "end");

  // Steps are counted over the pool a b c x y: four from a is y, and one back from x is c, across
  // the border in both directions.
  EXPECT_EQ(s.at(a.begin() + 4), "y");
  EXPECT_EQ(s.at(b.begin() + (-1)), "c");
  EXPECT_EQ(s.at(b.begin() - 3), "a");
  EXPECT_EQ(s.at(a.begin() - (-3)), "x");
  EXPECT_TRUE(a.begin() + a.size() == a.end());
  EXPECT_TRUE(a.end() + (-1) == Probe::last(a));
  EXPECT_TRUE(a.end() + (-a.size()) == a.begin());
  // Distance is counted in nodes over both runs, 3 + 2, and equals size() when both ends belong to
  // the same list.
  EXPECT_EQ(b.end() - a.begin(), 5);
  EXPECT_EQ(a.end() - a.begin(), a.size());
  EXPECT_EQ(a.begin() - a.begin(), 0);
  auto round = (a.begin() + 4) + (-4);
  EXPECT_TRUE(round == a.begin());
}

TEST(ListIterator, PlusLeavesItsOperandAndPlusEqualsMovesIt) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c", "d"});
  auto it = a.begin();
  EXPECT_TRUE(it + 0 == it);
  EXPECT_TRUE((it += 0) == a.begin());
  auto moved = it + 2;
  EXPECT_EQ(s.at(it), "a");
  EXPECT_EQ(s.at(moved), "c");
  // The assignment operator returns its result by value, so what is kept here is a separate
  // iterator equal to the moved one. The chained form below therefore moves the original once,
  // from b to c.
  auto copy = (it += 1);
  EXPECT_EQ(s.at(it), "b");
  EXPECT_TRUE(copy == it);
  (it += 1) += 1;  // the second move applies to the returned copy only
  EXPECT_EQ(s.at(it), "c");
  auto back = it;
  // The returned copy and the moved iterator both stand on a, while the iterator it was copied
  // from stays on c.
  EXPECT_EQ(s.at(back -= 2), "a");
  EXPECT_EQ(s.at(back), "a");
  EXPECT_EQ(s.at(it - 1), "b");
  EXPECT_EQ(s.at(it), "c");
}

TEST(ListIterator, DereferenceYieldsTheElementItself) {
  Scene s;
  ItemList& a = s.make({"a"});
  auto it = a.begin();
  EXPECT_EQ(&*it, it.operator->());
  (*it).name = "A";
  EXPECT_EQ(a(0).name, "A");
  EXPECT_TRUE(a.end() + (-1) == a.begin());
  EXPECT_EQ(a.end() - a.begin(), 1);
}

TEST(ListIterator, EmptyViewWalksNothing) {
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& b = s.make({"b"});
  a.clear();
  EXPECT_TRUE(a.begin() == a.end());
  // An empty list still has a position, the b that followed it, but begin equals end, so a loop
  // yields nothing. Code that reads begin without checking the size would get another list's
  // element.
  EXPECT_EQ(s.at(a.begin()), "b");
  EXPECT_EQ(Scene::names(a), "");
  EXPECT_EQ(Scene::names(b), "b");
  ItemList::iterator none;
  // Iterators without a position compare equal to each other.
  EXPECT_TRUE(none == ItemList::iterator());
}

TEST(ListIterator, EndFollowsANeighbourThatGrowsAtItsFront) {
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& b = s.make({"b"});
  Scene::name(b.add(1, 0), {"n"});
  // The end is found from the run's last node when asked for. An end kept from before the addition
  // would still be b and would take n into the run of a.
  EXPECT_EQ(s.at(a.end()), "n");
  EXPECT_EQ(Scene::names(a), "a");
  EXPECT_EQ(Scene::names(b), "n b");
}

// ---- copies --------------------------------------------------------------------------------

TEST(ListCopies, StaySnapshots) {
  Scene s;
  ItemList& a = s.make({"a", "b", "c"});
  s.make({"z"});
  ItemList copy = a;
  EXPECT_EQ(copy.size(), 3);
  EXPECT_EQ(Scene::names(copy), "a b c");

  // Appended nodes come behind the copy's last node, so the copy still walks a b c and doesn't see
  // them.
  Scene::name(a.add(2, -1), {"X", "Y"});
  EXPECT_EQ(Scene::names(copy), "a b c");
  EXPECT_EQ(copy.size(), 3);

  // Two elements from index 3, so X and Y go.
  a.del(2, 3);  // back to a b c
  ItemList before = a;
  Scene::name(a.add(1, 1), {"M"});
  std::string stretch;
  // Walks from first to last node and includes the last, without using the size. M was put between
  // them, so four nodes turn up although the copy still counts three.
  for (auto it = Probe::first(before); ; ++it) {
    stretch += (stretch.empty() ? "" : " ") + s.at(it);
    if (it == Probe::last(before)) break;
  }
  EXPECT_EQ(stretch, "a M b c");
  EXPECT_EQ(before.size(), 3);
  try {
    // The text forms notice that the nodes between first and last don't match the count, and throw
    // rather than return text that is too short or too long.
    before.toString(0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vorn_s::toString error - list improperly terminated!");
  }
  try {
    before.toXML(0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vorn_s::toXML error - list improperly terminated!");
  }
}

TEST(ListCopies, CopyOfAnEmptyListKeepsItsPosition) {
  Scene s;
  ItemList& fresh = s.make({});
  ItemList fresh_copy = fresh;
  EXPECT_EQ(fresh_copy.size(), 0);
  EXPECT_TRUE(fresh_copy.begin() == fresh.begin());

  ItemList& a = s.make({"a"});
  s.make({"z"});
  a.clear();
  ItemList copy = a;
  // Not a fixed position for empty views: the copy stands on z like its source, while the copy of
  // the never filled list stands at the pool's end.
  EXPECT_TRUE(copy.begin() == a.begin());
  EXPECT_EQ(s.at(copy.begin()), "z");
}

TEST(ListCopies, LinkCopiesAreImmutable) {
  Scene s;
  Item& item = s.make({"a"})(0);
  item.m_leaf_link.add(1, -1);
  VORN_ElementList<Leaf> as_list = item.m_leaf_link;
  VORN_ElementLink<Leaf> as_link = item.m_leaf_link;
  // A link made from a list view is read-only too, so converting between the two kinds doesn't
  // bring back the right to change the run.
  VORN_ElementLink<Leaf> from_list(as_list);
  for (VORN_ElementList<Leaf>* v : {&as_list, static_cast<VORN_ElementList<Leaf>*>(&as_link),
                                    static_cast<VORN_ElementList<Leaf>*>(&from_list)}) {
    EXPECT_EQ(v->size(), 1);
    EXPECT_THROW(v->add(1, -1), std::runtime_error);
  }
  EXPECT_NO_THROW(item.m_leaf_link.clear());
}

// ---- text forms ----------------------------------------------------------------------------

TEST(ListText, RendersEachElementWithTheIndentGiven) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  s.make({"z"});
  // The indent is a number of spaces in front of each element, and each one ends with a newline.
  // The neighbour z doesn't appear, as the text stops at the end of the run.
  EXPECT_EQ(a.toString(4), "    a\n    b\n");
  EXPECT_EQ(a.toXML(2), "  <item name=\"a\"/>\n  <item name=\"b\"/>\n");
  ItemList& e = s.make({});
  EXPECT_EQ(e.toString(2), "");
  EXPECT_EQ(e.toXML(2), "");
}

TEST(ListText, LinkRendersOnlyItsFirstElement) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  // The range holds a and b, so the link has two elements. Its size says so, but the text forms
  // render a alone.
  ItemLink link(&s.rec.items, Probe::first(a), a.end(), nullptr);
  EXPECT_EQ(link.size(), 2);
  EXPECT_EQ(link.toString(1), " a\n");
  EXPECT_EQ(link.toXML(0), "<item name=\"a\"/>\n");
  EXPECT_EQ(static_cast<ItemList&>(link).toString(0), "a\n");  // the text forms are virtual
  // With no first element to render, the text is empty and the indent isn't written either.
  ItemLink none(&s.rec.items, s.rec.items.end(), s.rec.items.end(), nullptr);
  EXPECT_EQ(none.toString(3), "");
  EXPECT_EQ(none.toXML(3), "");
}

}  // namespace
}  // namespace test
}  // namespace vorn_s
