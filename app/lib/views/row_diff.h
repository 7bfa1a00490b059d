#pragma once
// The steps that turn one keyed row list into another with row signals only: removals, then
// moves of the rows whose order changed, then insertions. Keys are unique in each list; a
// row that keeps its key is the same row (a view keeps its delegate), whatever its data.
#include <cstddef>
#include <vector>

namespace lunvo::app::views {

struct RowRange {
  int first = 0;
  int last = 0;  // inclusive
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

struct RowMove {
  int from = 0;  // the row's index before this move
  int to = 0;    // its index once moved
  friend bool operator==(const RowMove&, const RowMove&) = default;
};

struct RowPlan {
  // Ranges of the old list, last range first, so each one's indices hold when it is removed.
  std::vector<RowRange> removals;
  // Applied in order to the list left by the removals; the fewest moves that sort it: the
  // rows on a longest run already in the new order stay where they are.
  std::vector<RowMove> moves;
  // Ranges of the new list, first range first: the list then equals the new one.
  std::vector<RowRange> insertions;
};

// oldToNew[i] is the new index of old row i, or -1 when the row goes; every new index occurs
// at most once. Rows of the new list that no old row maps to are insertions.
RowPlan planRows(const std::vector<int>& oldToNew, int newSize);

}  // namespace lunvo::app::views
