// The list header stands on its own and its views work with a minimal element class.
#include "vorn_s_list.hpp"

#include <gtest/gtest.h>

namespace vorn_s {
namespace {

class Smoke : public VORN_Element {
  friend class VORN_ElementList<Smoke>;
  explicit Smoke(VORN_Element* parent) : VORN_Element(parent) {}

 public:
  ~Smoke() override = default;
};

class SmokeRoot : public VORN_Element {};

TEST(ListSmoke, AddsAndDeletesThroughListAndLink) {
  VORN_PoolList<Smoke> pool;
  SmokeRoot root;
  VORN_ElementList<Smoke> list(&pool, pool.end(), pool.end(), &root);
  VORN_ElementLink<Smoke> link(&pool, pool.end(), pool.end(), &root);
  EXPECT_EQ(list.add(3, -1).size(), 3);
  link.add(1, -1);
  EXPECT_EQ(pool.size(), 4u);
  list.clear();
  link.clear();
  EXPECT_TRUE(pool.empty());
}

TEST(ListSmoke, AViewEmptiedOnAPoolWithoutASideMovesToTheEnd) {
  // Nothing would follow its position there, so it must not stand on another view's node.
  VORN_PoolList<Smoke> pool;
  SmokeRoot root;
  VORN_ElementList<Smoke> a(&pool, pool.end(), pool.end(), &root);
  VORN_ElementList<Smoke> b(&pool, pool.end(), pool.end(), &root);
  a.add(2, -1);
  b.add(1, -1);
  a.clear();
  EXPECT_TRUE(a.begin() == pool.end());
  b.clear();
  EXPECT_EQ(a.add(1, -1).size(), 1);
  EXPECT_EQ(pool.size(), 1u);
  a.clear();
}

}  // namespace
}  // namespace vorn_s
