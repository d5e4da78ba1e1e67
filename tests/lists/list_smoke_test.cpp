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
  std::list<Smoke*> pool;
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

}  // namespace
}  // namespace vorn_s
