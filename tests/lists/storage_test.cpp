// A record cleared as a whole, pool nodes and element storage used again, and views that outlive
// their record: what the AddressSanitizer build checks here is that nothing freed is touched.
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.hpp"

namespace vorn_s {
namespace test {
namespace {

std::string position(const Scene& s, const ItemList& l) { return s.at(Probe::first(l)); }
std::size_t parked(const Scene& s) { return Probe::parked(s.rec.item_side); }

// Three owners with items, every item with two leaves; the first owner's list emptied so that
// it is parked on the second's first item, and a copy of it parked there too.
struct Filled : Scene {
  Filled() {
    ItemList& a = make({"a0", "a1"});
    make({"b0", "b1", "b2"});
    make({"c0"});
    for (Item* item : elements_of<Item>(rec.items)) item->m_leaf_link.add(2, -1);
    a.clear();
    copy.emplace(a);
  }
  std::optional<ItemList> copy;
};

TEST(RecordClear, DestroysEveryElementOnceAndEmptiesEveryView) {
  Filled s;
  const int destroyed = Item::destroyed;
  const int leaves = Leaf::live;
  const int items = Item::live;
  ASSERT_EQ(parked(s), 2u);
  s.rec.clear();
  EXPECT_EQ(Item::destroyed - destroyed, 4);
  EXPECT_EQ(Item::live, items - 4);
  EXPECT_EQ(Leaf::live, leaves - 8);
  EXPECT_TRUE(s.rec.owners.empty() && s.rec.items.empty() && s.rec.leaves.empty());
  EXPECT_EQ(s.rec.m_owner_list.size(), 0);
  EXPECT_EQ(parked(s), 0u);
  EXPECT_EQ(position(s, *s.copy), "end");

  // Refilled, the record is as a new one: every run appended in order.
  ItemList& x = s.make({"x0", "x1"});
  ItemList& y = s.make({"y0"});
  x.add(1, -1)(0).name = "x2";
  EXPECT_EQ(s.pool(), "x0 x1 x2 y0");
  EXPECT_EQ(Scene::names(y), "y0");
  s.rec.clear();
  s.rec.clear();  // an empty record clears to nothing
  EXPECT_EQ(s.pool(), "");
}

TEST(RecordClear, RecycledNodesHoldNoElementUntilAddStoresOne) {
  // After a constructor failure the nodes add could not fill hold no element, also when they
  // are nodes that held elements before.
  for (bool recycled : {false, true}) {
    SCOPED_TRACE(recycled);
    Scene s;
    if (recycled) {
      s.make({"p", "q", "r"});
      s.rec.clear();
    }
    ItemList& a = s.make({});
    const int live = Item::live;
    Item::fail_countdown = 2;
    EXPECT_THROW(a.add(3, -1), std::runtime_error);
    Item::fail_countdown = 0;
    a(0).name = "a";
    EXPECT_EQ(s.pool(), "a - -");
    EXPECT_EQ(Item::live, live + 1);
    s.rec.clear();
    EXPECT_EQ(Item::live, live);
  }
}

TEST(RecordClear, ClearedElementsStorageServesTheNextRecordAsNewElements) {
  // Storage comes back, the elements do not: each refilled one is constructed afresh.
  Scene s;
  s.make({"a0", "a1", "a2"});
  for (Item* item : elements_of<Item>(s.rec.items)) item->m_leaf_link.add(1, -1);
  const std::set<const void*> before(s.rec.items.begin(), s.rec.items.end());
  const int live = Item::live;
  s.rec.clear();
  ItemList& b = s.make({});
  b.add(3, -1);
  EXPECT_EQ(Item::live, live);
  for (const Item* item : elements_of<Item>(s.rec.items)) {
    EXPECT_EQ(before.count(item), 1u);
    EXPECT_EQ(item->name, "");
    EXPECT_EQ(item->m_leaf_link.size(), 0);
    EXPECT_EQ(item->parent(), &s.owner_of(b));
  }
}

TEST(RecordClear, ErasedNodesServeTheNextAdd) {
  Scene s;
  ItemList& a = s.make({"a0", "a1", "a2"});
  ItemList& b = s.make({"b0"});
  a.del(2, 0);
  ItemList more = b.add(2, 0);
  Scene::name(more, {"n0", "n1"});
  EXPECT_EQ(s.pool(), "a2 n0 n1 b0");
  EXPECT_EQ(Scene::names(b), "n0 n1 b0");
  EXPECT_EQ(Scene::names(a), "a2");
}

TEST(RecordLifetime, ParkedCopyOutlivesItsRecord) {
  std::optional<ItemList> copy;
  {
    Filled s;
    copy.emplace(*s.copy);
  }
  EXPECT_EQ(copy->size(), 0);
  ItemList again(*copy);
  copy.reset();
  EXPECT_EQ(again.size(), 0);
}

TEST(RecordLifetime, ParkedCopyOutlivesARecordWithoutClear) {
  // A record that does not clear itself: its sides go first and let go of the views.
  struct Bare {
    VORN_Pools pools;
    detail::element_pool<Item> items{pools};
    VORN_PoolSide<Item> side{pools, items};
  };
  std::optional<ItemList> copy;
  {
    Bare bare;
    bare.items.push_back(nullptr);
    copy.emplace(bare.side, bare.items.begin(), bare.items.begin(), nullptr);
    EXPECT_EQ(Probe::parked(bare.side), 1u);
  }
  ItemList again(*copy);
  copy.reset();
  EXPECT_EQ(again.size(), 0);
}

TEST(ElementStorage, EachRecordIsLaidOutAfreshInTheStorageOfTheOnesBefore) {
  // Records of two shapes in turn: the items' pool long in one, the owners' in the other.
  // After each clear the storage is carved again from its start, so a record takes the very
  // blocks that the last record of its shape took, however the pools' shares shifted between.
  Scene s;
  auto fill = [&s](bool many_items) {
    if (many_items) {
      s.make({}).add(60, -1);
    } else {
      for (int n = 0; n < 30; ++n) s.make({"i"})(0).m_leaf_link.add(1, -1);
    }
    std::vector<const void*> blocks;
    for (Owner* owner : elements_of<Owner>(s.rec.owners)) blocks.push_back(owner);
    for (Item* item : elements_of<Item>(s.rec.items)) blocks.push_back(item);
    for (Leaf* leaf : elements_of<Leaf>(s.rec.leaves)) blocks.push_back(leaf);
    s.rec.clear();
    return blocks;
  };
  std::vector<const void*> last[2] = {fill(true), fill(false)};
  for (int round = 2; round < 8; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(fill(round % 2 == 0), last[round % 2]);
  }
}

TEST(ElementStorage, RecordsFilledAndClearedOnOtherThreads) {
  // Elements made on one thread are deleted on another, whose reserve takes them; threads end
  // with blocks in reserve.
  Scene s;
  for (int round = 0; round < 20; ++round) {
    s.make({"a", "b", "c"});
    for (Item* item : elements_of<Item>(s.rec.items)) item->m_leaf_link.add(1, -1);
    std::thread([&s] {
      s.rec.clear();
      s.make({"t"});
    }).join();
    EXPECT_EQ(s.pool(), "t");
    s.rec.clear();
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([] {
      for (int round = 0; round < 100; ++round) {
        Filled f;
        f.rec.clear();
        Scene::name(f.make({"x"}), {"y"});
        if (f.pool() != "y") ADD_FAILURE() << f.pool();
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(s.pool(), "");
}

}  // namespace
}  // namespace test
}  // namespace vorn_s
