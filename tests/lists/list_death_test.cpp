// Out-of-range deletions end the process through the erase range check, in every build: this
// file is compiled with NDEBUG so that the check is seen to survive it.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "test_record.hpp"

namespace vorn_s {
namespace test {
namespace {

const char kReport[] =
    "Assertion `start >= 0 && count > 0 && start \\+ count <= m_size' failed";

// In the dying child: after the assertion report, say how many elements were deleted since
// the failing call began, then die of the abort as before.
int g_destroyed_before_call = 0;

extern "C" void report_deletions(int) {
  char line[64] = "elements deleted before abort: ";
  int n = Item::destroyed.load() - g_destroyed_before_call;
  char digits[16];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 15);
  std::size_t at = std::strlen(line);
  while (len > 0) line[at++] = digits[--len];
  line[at++] = '\n';
  if (write(STDERR_FILENO, line, at) < 0) {
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void del_counting(ItemList& list, int count, int start) {
  std::signal(SIGABRT, report_deletions);
  g_destroyed_before_call = Item::destroyed.load();
  list.del(count, start);
}

TEST(ListDeathTest, DelOutOfRangeAbortsBeforeDeletingAnything) {
  const std::pair<int, int> cases[] = {
      {1, 5},  {-1, 5},      {2, 4},       {1, -6},  {-2, 0},       {INT_MAX, 1},
      {1, 9},  {-1, INT_MIN}, {2, INT_MAX}, {-7, 1},  {INT_MIN, 0},
  };
  for (auto [count, start] : cases) {
    SCOPED_TRACE("del(" + std::to_string(count) + ", " + std::to_string(start) + ")");
    Scene s;
    ItemList& l = s.make({"e0", "e1", "e2", "e3", "e4"});
    s.make({"z"});
    EXPECT_DEATH(del_counting(l, count, start),
                 std::string(kReport) + ".*elements deleted before abort: 0\n");
  }
}

TEST(ListDeathTest, ReportNamesTheOperationAndElementClass) {
  Scene s;
  ItemList& l = s.make({"a"});
  EXPECT_DEATH(l.del(2, 0),
               "vorn_s_list.hpp:[0-9]+: vorn_s::VORN_ElementList<T>::iterator "
               "vorn_s::VORN_ElementList<T>::erase\\(int, int\\) \\[with T = "
               "vorn_s::test::Item\\]: Assertion `start >= 0");
}

TEST(ListDeathTest, EraseRefusesRangesOutsideTheRun) {
  const std::pair<int, int> cases[] = {{3, 1},  {-4, 1}, {0, 0},  {0, -2},       {1, 3},
                                       {3, -1}, {7, 1},  {1, INT_MAX}, {INT_MIN, -1}};
  for (auto [start, count] : cases) {
    SCOPED_TRACE("erase(" + std::to_string(start) + ", " + std::to_string(count) + ")");
    Scene s;
    ItemList& l = s.make({"P", "Q", "R"});
    EXPECT_DEATH(Probe::erase(l, start, count), kReport);
  }
  Scene s;
  ItemList& fresh = s.make({});
  ItemList& emptied = s.make({"a"});
  s.make({"z"});
  emptied.clear();
  for (ItemList* l : {&fresh, &emptied}) {
    EXPECT_DEATH(Probe::erase(*l, 0, -1), kReport);
    EXPECT_DEATH(Probe::erase(*l, 0, 1), kReport);
  }
}

// Element storage is kept for reuse after delete (by the thread) and after the record's clear
// (beside the pool); the sanitizer must still see a use of it.
TEST(ListDeathTest, UseOfADeletedElementIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  for (bool whole_record : {false, true}) {
    SCOPED_TRACE(whole_record ? "record cleared" : "list deleted");
    Scene s;
    Item* item = &s.make({"a"})(0);
    s.make({"b"});
    if (whole_record)
      s.rec.clear();
    else
      s.rec.m_owner_list.del(1, 0);
    EXPECT_DEATH(
        {
          VORN_Element* volatile parent = item->parent();
          static_cast<void>(parent);
        },
        "use-after-poison|heap-use-after-free");
  }
#else
  GTEST_SKIP() << "only the AddressSanitizer build sees it";
#endif
}

}  // namespace
}  // namespace test
}  // namespace vorn_s
