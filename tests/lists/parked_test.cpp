// Emptied views whose position is another view's node: the position must follow that node
// when its owner unlinks it or prepends to it, so that a later add neither touches freed
// memory (the AddressSanitizer build checks that) nor splits the owner's run.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.hpp"

namespace vorn_s {
namespace test {
namespace {

std::string position(const Scene& s, const ItemList& l) { return s.at(Probe::first(l)); }
std::size_t parked(const Scene& s) { return Probe::parked(s.rec.item_side); }

TEST(ParkedViews, AppendPathNeverParks) {
  Scene s;
  ItemList& a = s.make({"a", "b"});
  s.make({});
  a.add(1, -1);
  s.make({"c"}).clear();  // emptied at the pool's end
  EXPECT_EQ(parked(s), 0u);
}

TEST(ParkedViews, FollowerDeletedThenAdd) {
  Scene s;
  ItemList& a = s.make({"a0", "a1"});
  s.make({"b0", "b1"});
  ItemList& c = s.make({"c0"});
  a.clear();
  EXPECT_EQ(position(s, a), "b0");
  EXPECT_EQ(parked(s), 1u);

  s.rec.m_owner_list.del(1, 1);  // deletes b's owner, and with it the run b0 b1
  EXPECT_EQ(position(s, a), "c0");

  Scene::name(a.add(1, -1), {"n"});
  EXPECT_EQ(s.pool(), "n c0");
  EXPECT_EQ(Scene::names(a), "n");
  EXPECT_EQ(Scene::names(c), "c0");
  EXPECT_EQ(c.size(), 1);
  EXPECT_EQ(parked(s), 0u);
}

TEST(ParkedViews, FollowerAtThePoolEndDeleted) {
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& b = s.make({"b"});
  a.clear();
  b.clear();
  EXPECT_EQ(position(s, a), "end");
  EXPECT_EQ(parked(s), 0u);
  Scene::name(b.add(1, -1), {"U"});
  Scene::name(a.add(1, -1), {"V"});
  EXPECT_EQ(s.pool(), "U V");
}

TEST(ParkedViews, OwnerPrependsToThePosition) {
  for (int start : {0, -3}) {  // -3 is -(size + 1) for the two-element run
    SCOPED_TRACE(start);
    Scene s;
    ItemList& p = s.make({"p"});
    ItemList& a = s.make({"a0"});
    ItemList& b = s.make({"b0", "b1"});
    a.clear();
    Scene::name(b.add(1, start), {"x"});
    EXPECT_EQ(position(s, a), "x");
    Scene::name(a.add(1, -1), {"n"});
    EXPECT_EQ(s.pool(), "p n x b0 b1");
    EXPECT_EQ(Scene::names(b), "x b0 b1");
    EXPECT_EQ(b.size(), 3);
    EXPECT_EQ(Scene::names(p), "p");
  }
}

TEST(ParkedViews, OwnerUnlinksItsHead) {
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& b = s.make({"b0", "b1", "b2"});
  a.clear();
  b.del(2, 0);
  EXPECT_EQ(position(s, a), "b2");
  Scene::name(a.add(1, -1), {"n"});
  EXPECT_EQ(s.pool(), "n b2");
  EXPECT_EQ(Scene::names(b), "b2");
}

TEST(ParkedViews, NeighboursEmptiedInTurn) {
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& b = s.make({"b"});
  ItemList& c = s.make({"c"});
  a.clear();
  b.clear();  // a stood on b's node; both now stand on c
  EXPECT_EQ(position(s, a), "c");
  EXPECT_EQ(position(s, b), "c");
  EXPECT_EQ(parked(s), 2u);
  Scene::name(a.add(1, -1), {"n"});
  Scene::name(b.add(1, -1), {"m"});
  EXPECT_EQ(s.pool(), "n m c");
  EXPECT_EQ(Scene::names(c), "c");
  a.clear();
  b.clear();
  c.clear();
  EXPECT_EQ(position(s, a), "end");
  EXPECT_EQ(position(s, b), "end");
  EXPECT_EQ(parked(s), 0u);
}

TEST(ParkedViews, DestroyedParkedViewLeavesTheRegistry) {
  Scene s;
  ItemList& a = s.make({"a"});
  ItemList& b = s.make({"b"});
  s.make({"c"});
  a.clear();
  b.clear();
  s.rec.m_owner_list.del(1, 0);  // a's owner, and a with it
  EXPECT_EQ(parked(s), 1u);
  s.rec.m_owner_list.del(1, 0);  // b's
  EXPECT_EQ(parked(s), 0u);
  s.rec.m_owner_list(0).m_item_list.clear();
  EXPECT_EQ(s.pool(), "");
}

TEST(ParkedViews, CopiesFollowAndLeave) {
  Scene s;
  ItemList& a = s.make({"a"});
  s.make({"b"});
  ItemList& c = s.make({"c"});
  a.clear();
  {
    ItemList copy = a;
    ItemList copy_of_copy = copy;
    EXPECT_EQ(parked(s), 3u);
    s.rec.m_owner_list.del(1, 1);
    EXPECT_EQ(position(s, copy), "c");
    EXPECT_EQ(position(s, copy_of_copy), "c");
    EXPECT_TRUE(copy.begin() == copy.end());
    EXPECT_THROW(copy.add(1, -1), std::runtime_error);
  }
  EXPECT_EQ(parked(s), 1u);
  {
    ItemList copy = a;
    c.clear();
    EXPECT_EQ(position(s, copy), "end");
    EXPECT_EQ(parked(s), 0u);
  }
  Scene::name(a.add(1, -1), {"n"});
  EXPECT_EQ(s.pool(), "n");
}

TEST(ParkedViews, ViewMadeAtAnInnerNode) {
  Scene s;
  ItemList& b = s.make({"b0", "b1"});
  s.make({"c0"});
  ItemList view(s.rec.item_side, Probe::last(b), Probe::last(b), &s.owner_of(b));
  EXPECT_EQ(parked(s), 1u);
  b.del(1, 1);
  EXPECT_EQ(position(s, view), "c0");
  Scene::name(view.add(1, -1), {"n"});
  EXPECT_EQ(s.pool(), "b0 n c0");
  view.clear();
  EXPECT_EQ(s.pool(), "b0 c0");
  EXPECT_EQ(parked(s), 1u);  // view stands on c0 again
}

TEST(ParkedViews, ReadersInManyThreads) {
  // Each thread works on its own record; they share only the registry.
  auto work = [] {
    for (int round = 0; round < 200; ++round) {
      Scene s;
      ItemList& a = s.make({"a0", "a1"});
      s.make({"b0"});
      ItemList& c = s.make({"c0"});
      a.clear();
      s.rec.m_owner_list.del(1, 1);
      ItemList copy = a;
      Scene::name(a.add(1, 0), {"n"});
      Scene::name(c.add(1, 0), {"x"});
      if (s.pool() != "n x c0" || Scene::names(a) != "n") ADD_FAILURE() << s.pool();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace test
}  // namespace vorn_s
