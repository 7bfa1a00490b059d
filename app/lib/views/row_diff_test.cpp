/*
 * Checks the row planner by playing its steps on plain key lists, then checks a small keyed model
 * through the signals it sends. The table cases fix the exact removals and insertions and the
 * number of moves. The model tests hand over whole lists and let an attached checker follow the
 * signals, first over a long random run and then for lists that change little or not at all.
 */
#include "views/row_diff.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "testing/model_checker.h"
#include "views/keyed_rows_model.h"

namespace lunvo::app::views {
namespace {

// Plays a plan on the old keys; the result must be the new keys.
std::vector<std::string> play(std::vector<std::string> old, const RowPlan& plan, const std::vector<std::string>& next) {
  // Ranges are inclusive while erase wants an end past the last element, hence the + 1. They come
  // last first, so an erase leaves the indices of the later ones valid.
  for (const RowRange& r : plan.removals) { old.erase(old.begin() + r.first, old.begin() + r.last + 1); }
  for (const RowMove& m : plan.moves) {
    // The target index counts the list without the moved row, so the row is taken out before it is
    // put back. Moving 0 to 3 in a, b, c, d gives b, c, d, a.
    std::string k = old[m.from];
    old.erase(old.begin() + m.from);
    old.insert(old.begin() + m.to, k);
  }
  // Ranges index the new list and come in rising order: when one is inserted, everything ahead of
  // it is already in place.
  for (const RowRange& r : plan.insertions) {
    old.insert(old.begin() + r.first, next.begin() + r.first, next.begin() + r.last + 1);
  }
  return old;
}

// Builds the planner's input by looking up each old key in the new list, -1 when it is gone. Keys
// must be unique, since a repeated one would map two old rows to the same index.
RowPlan planFor(const std::vector<std::string>& old, const std::vector<std::string>& next) {
  std::vector<int> oldToNew;
  for (const auto& k : old) {
    auto it = std::find(next.begin(), next.end(), k);
    oldToNew.push_back(it == next.end() ? -1 : static_cast<int>(it - next.begin()));
  }
  return planRows(oldToNew, static_cast<int>(next.size()));
}

struct PlanCase {
  const char* name;
  std::vector<std::string> old, next;
  std::size_t moves;  // the fewest that do it
  std::vector<RowRange> removals, insertions;
};

class PlanRowsTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanRowsTest, FewestSteps) {
  const PlanCase& c = GetParam();
  RowPlan plan = planFor(c.old, c.next);
  EXPECT_EQ(play(c.old, plan, c.next), c.next);
  // Moves are compared by count alone, as different moves can reach the same order; play has
  // already shown that these do.
  EXPECT_EQ(plan.moves.size(), c.moves);
  EXPECT_EQ(plan.removals, c.removals);
  EXPECT_EQ(plan.insertions, c.insertions);
}

// In all_at_once the old rows map to -1, 2, 3, -1, 0. Rows 3 and 0 are removed, a and b stay as
// the longest rising run, c moves from 2 to 0, and n is inserted at 1. In reverse no two rows keep
// their order, so one stays and three move.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlanRowsTest,
    ::testing::Values(PlanCase{"same", {"a", "b", "c"}, {"a", "b", "c"}, 0, {}, {}},
                      PlanCase{"empty_to_rows", {}, {"a", "b"}, 0, {}, {{0, 1}}},
                      PlanCase{"rows_to_empty", {"a", "b"}, {}, 0, {{0, 1}}, {}},
                      // Two runs removed, last first, so the first run's indices still hold.
                      PlanCase{"removals_in_runs", {"a", "b", "c", "d", "e"}, {"c"}, 0, {{3, 4}, {0, 1}}, {}},
                      PlanCase{"inserts_in_runs", {"b", "d"}, {"a", "b", "c", "c2", "d"}, 0, {}, {{0, 0}, {2, 3}}},
                      // The first row going last is one move, not three.
                      PlanCase{"rotate_left", {"a", "b", "c", "d"}, {"b", "c", "d", "a"}, 1, {}, {}},
                      PlanCase{"rotate_right", {"a", "b", "c", "d"}, {"d", "a", "b", "c"}, 1, {}, {}},
                      PlanCase{"swap_ends", {"a", "b", "c", "d"}, {"d", "b", "c", "a"}, 2, {}, {}},
                      PlanCase{"reverse", {"a", "b", "c", "d"}, {"d", "c", "b", "a"}, 3, {}, {}},
                      PlanCase{"all_at_once", {"x", "a", "b", "y", "c"}, {"c", "n", "a", "b"}, 1, {{3, 3}, {0, 0}},
                               {{1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Row {
  std::string key;
  int value = 0;
  friend bool operator==(const Row&, const Row&) = default;
};

// The smallest concrete model: it makes applyRows callable from a test and passes on its result,
// which tells whether anything changed.
class TestModel final : public KeyedRowsModel<Row> {
public:
  QVariant data(const QModelIndex& index, int role) const override {
    const Row* r = rowAt(index);
    if (!r) { return {}; }
    return role == Qt::UserRole ? QVariant(QString::fromStdString(r->key)) : QVariant(r->value);
  }
  QHash<int, QByteArray> roleNames() const override { return {{Qt::UserRole, "key"}, {Qt::UserRole + 1, "value"}}; }
  bool set(std::vector<Row> rows) { return applyRows(std::move(rows)); }
};

// Random lists with removals, insertions, shuffles and value changes: every step's signals are
// consistent and leave the model equal to the list.
TEST(KeyedRowsModelTest, RandomChangesArriveAsConsistentRowSignals) {
  // The fixed seed repeats the same lists on every run, so a failing step can be reached again.
  std::mt19937 rng(7);
  TestModel model;
  testing::ModelChecker checker(model);
  std::vector<Row> rows;
  int nextKey = 0;
  for (int step = 0; step < 300; ++step) {
    std::vector<Row> next;
    for (const Row& r : rows) {
      // About one row in five goes, and about one in four of the rest draws a new value, which may
      // happen to equal the old one.
      if (rng() % 5 == 0) { continue; }
      next.push_back({r.key, rng() % 4 == 0 ? static_cast<int>(rng() % 100) : r.value});
    }
    int adds = static_cast<int>(rng() % 8);
    for (int i = 0; i < adds; ++i) {
      auto at = next.begin() + static_cast<std::ptrdiff_t>(next.empty() ? 0 : rng() % (next.size() + 1));
      // The counter never goes back, so a removed key does not return and keys stay unique within
      // each list.
      next.insert(at, Row{"k" + std::to_string(nextKey++), static_cast<int>(rng() % 100)});
    }
    if (step % 3 == 0 && next.size() > 1) {
      // Both draws may pick the same row, which leaves the order as it was.
      std::swap(next[rng() % next.size()], next[rng() % next.size()]);
    }
    if (step % 17 == 0) { std::shuffle(next.begin(), next.end(), rng); }
    model.set(next);
    checker.verify();
    ASSERT_EQ(model.rows(), next) << "step " << step;
    rows = next;
  }
  // A reset would also leave the right rows, so its absence is checked apart; the counts below
  // make sure that the run has exercised each kind of signal.
  EXPECT_EQ(checker.resets, 0);
  EXPECT_GT(checker.moves, 0);
  EXPECT_GT(checker.inserts, 0);
  EXPECT_GT(checker.removes, 0);
  EXPECT_GT(checker.changes, 0);
}

TEST(KeyedRowsModelTest, UnchangedListSignalsNothing) {
  TestModel model;
  model.set({{"a", 1}, {"b", 2}});
  testing::ModelChecker checker(model);
  EXPECT_FALSE(model.set({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(checker.inserts + checker.removes + checker.moves + checker.changes, 0);
  // A value change in two neighbouring rows is one signal over both.
  EXPECT_TRUE(model.set({{"a", 5}, {"b", 6}}));
  EXPECT_EQ(checker.changes, 1);
  checker.verify();
}

}  // namespace
}  // namespace lunvo::app::views
