#pragma once
// A list model whose rows carry a key. Replacing the rows computes the difference by key and
// reports it as row signals (removals, moves, insertions, then data changes of the rows that
// stayed), never as a reset, so a view keeps its delegates, selection and scroll position
// while a live list refreshes.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>

#include "views/row_diff.h"

namespace lunvo::app::views {

// Row: a value type with a member `key` (hashable, unique within one list) and operator==
// over everything a role shows.
template <class Row>
class KeyedRowsModel : public QAbstractListModel {
public:
  using Key = decltype(Row::key);
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
  }
  const Row& row(int i) const { return *m_rows[static_cast<std::size_t>(i)]; }
  // A copy of every row, in order.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    out.reserve(m_rows.size());
    for (const auto& r : m_rows) { out.push_back(*r); }
    return out;
  }
  // The row with the key, or -1.
  int indexOfKey(const Key& key) const {
    auto it = std::find_if(m_rows.begin(), m_rows.end(), [&](const auto& r) { return r->key == key; });
    return it == m_rows.end() ? -1 : static_cast<int>(it - m_rows.begin());
  }

protected:
  const Row* rowAt(const QModelIndex& index) const {
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 ||
        index.row() >= static_cast<int>(m_rows.size())) {
      return nullptr;
    }
    return m_rows[static_cast<std::size_t>(index.row())].get();
  }

  // Replaces the rows by next (keys unique). Returns whether anything was signalled.
  bool applyRows(std::vector<Row> next) {
    std::unordered_map<Key, int> newIndex;
    newIndex.reserve(next.size());
    for (int i = 0; i < static_cast<int>(next.size()); ++i) { newIndex.emplace(next[i].key, i); }
    std::vector<int> oldToNew(m_rows.size(), -1);
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
      auto it = newIndex.find(m_rows[i]->key);
      if (it != newIndex.end()) { oldToNew[i] = it->second; }
    }
    RowPlan plan = planRows(oldToNew, static_cast<int>(next.size()));
    bool signalled = false;
    for (const RowRange& r : plan.removals) {
      beginRemoveRows(QModelIndex(), r.first, r.last);
      m_rows.erase(m_rows.begin() + r.first, m_rows.begin() + r.last + 1);
      endRemoveRows();
      signalled = true;
    }
    for (const RowMove& m : plan.moves) {
      // Qt names the destination as the row before which the row goes, counted before the move.
      beginMoveRows(QModelIndex(), m.from, m.from, QModelIndex(), m.to > m.from ? m.to + 1 : m.to);
      if (m.from < m.to) {
        std::rotate(m_rows.begin() + m.from, m_rows.begin() + m.from + 1, m_rows.begin() + m.to + 1);
      } else {
        std::rotate(m_rows.begin() + m.to, m_rows.begin() + m.from, m_rows.begin() + m.from + 1);
      }
      endMoveRows();
      signalled = true;
    }
    std::vector<bool> inserted(next.size(), false);
    for (const RowRange& r : plan.insertions) {
      beginInsertRows(QModelIndex(), r.first, r.last);
      std::vector<std::unique_ptr<Row>> added;
      added.reserve(static_cast<std::size_t>(r.last - r.first + 1));
      for (int i = r.first; i <= r.last; ++i) { added.push_back(std::make_unique<Row>(std::move(next[i]))); }
      m_rows.insert(m_rows.begin() + r.first, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      endInsertRows();
      std::fill(inserted.begin() + r.first, inserted.begin() + r.last + 1, true);
      signalled = true;
    }
    // Rows that stayed take their new data; each run of changed rows is one signal.
    int runStart = -1;
    auto flush = [&](int end) {
      if (runStart < 0) { return; }
      Q_EMIT dataChanged(index(runStart), index(end - 1));
      runStart = -1;
      signalled = true;
    };
    for (int i = 0; i < static_cast<int>(next.size()); ++i) {
      Row& row = *m_rows[static_cast<std::size_t>(i)];
      if (!inserted[i] && !(row == next[i])) {
        row = std::move(next[i]);
        if (runStart < 0) { runStart = i; }
      } else {
        flush(i);
      }
    }
    flush(static_cast<int>(next.size()));
    return signalled;
  }

  // Boxed, so that inserting or removing a run moves pointers, not rows.
  std::vector<std::unique_ptr<Row>> m_rows;
};

}  // namespace lunvo::app::views
