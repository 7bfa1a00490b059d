#include "views/row_diff.h"

#include <algorithm>

namespace lunvo::app::views {

namespace {

// Marks the members of one longest strictly increasing subsequence of values.
std::vector<bool> longestIncreasingRun(const std::vector<int>& values) {
  std::vector<int> tailIndex;  // index into values of the smallest tail of each run length
  std::vector<int> previous(values.size(), -1);
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    auto it = std::lower_bound(tailIndex.begin(), tailIndex.end(), values[i],
                               [&](int idx, int v) { return values[idx] < v; });
    if (it != tailIndex.begin()) { previous[i] = *(it - 1); }
    if (it == tailIndex.end()) {
      tailIndex.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> member(values.size(), false);
  for (int i = tailIndex.empty() ? -1 : tailIndex.back(); i >= 0; i = previous[i]) { member[i] = true; }
  return member;
}

}  // namespace

RowPlan planRows(const std::vector<int>& oldToNew, int newSize) {
  RowPlan plan;
  const int oldSize = static_cast<int>(oldToNew.size());
  for (int i = oldSize - 1; i >= 0;) {
    if (oldToNew[i] >= 0) {
      --i;
      continue;
    }
    int last = i;
    while (i >= 0 && oldToNew[i] < 0) { --i; }
    plan.removals.push_back({i + 1, last});
  }

  // The survivors in their old order, each given by its new index.
  std::vector<int> cur;
  cur.reserve(oldToNew.size());
  for (int n : oldToNew) {
    if (n >= 0) { cur.push_back(n); }
  }
  std::vector<bool> stays = longestIncreasingRun(cur);
  std::vector<int> movers;
  for (std::size_t i = 0; i < cur.size(); ++i) {
    if (!stays[i]) { movers.push_back(cur[i]); }
  }
  if (!movers.empty()) {
    std::vector<int> target = cur;
    std::sort(target.begin(), target.end());
    std::vector<int> rank(static_cast<std::size_t>(newSize), -1);  // new index -> survivor rank
    for (std::size_t r = 0; r < target.size(); ++r) { rank[target[r]] = static_cast<int>(r); }
    std::sort(movers.begin(), movers.end());
    // Each mover, in new order, goes right behind its predecessor among the survivors: the
    // rows already placed (the run that stays and the movers before it) keep the new order,
    // so once every mover is placed the list is in the new order.
    for (int m : movers) {
      int from = static_cast<int>(std::find(cur.begin(), cur.end(), m) - cur.begin());
      int r = rank[m];
      int to = 0;
      if (r > 0) {
        int pred = static_cast<int>(std::find(cur.begin(), cur.end(), target[r - 1]) - cur.begin());
        to = pred < from ? pred + 1 : pred;
      }
      if (to == from) { continue; }
      if (from < to) {
        std::rotate(cur.begin() + from, cur.begin() + from + 1, cur.begin() + to + 1);
      } else {
        std::rotate(cur.begin() + to, cur.begin() + from, cur.begin() + from + 1);
      }
      plan.moves.push_back({from, to});
    }
  }

  std::vector<bool> present(static_cast<std::size_t>(newSize), false);
  for (int n : oldToNew) {
    if (n >= 0) { present[n] = true; }
  }
  for (int i = 0; i < newSize;) {
    if (present[i]) {
      ++i;
      continue;
    }
    int first = i;
    while (i < newSize && !present[i]) { ++i; }
    plan.insertions.push_back({first, i - 1});
  }
  return plan;
}

}  // namespace lunvo::app::views
