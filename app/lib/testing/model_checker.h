/*
 * Replays a model's signals on a private copy of its rows. The signal before a change stores its
 * kind and range, and the signal after it is compared with these before the copy is updated, while
 * resets and layout changes take a new copy. Create the checker before the changes under test and
 * call verify() after them. The public counters tell which kinds of signal were used, for instance
 * that an update did not fall back to a reset.
 */
#pragma once
// Watches a list model's row signals and keeps a mirror of every row's role data built only
// from them. Each signal is checked as it comes (begin/end pairs, no nesting, indices inside
// the list, counts that match); verify() then checks that the model holds exactly what its
// signals announced, so a row changed without dataChanged, or moved without a move, shows.
#include <algorithm>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QVariant>

#include <gtest/gtest.h>

namespace lunvo::app::testing {

class ModelChecker {
public:
  explicit ModelChecker(QAbstractItemModel& model) : m_model(model) {
    // Only roles named in roleNames() are compared. QHash has no fixed order, so sorting keeps the
    // values of a row in the same order from run to run.
    const QHash<int, QByteArray> names = model.roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) { m_roles.push_back(it.key()); }
    std::sort(m_roles.begin(), m_roles.end());
    // Needs m_roles filled first, or each row would be copied without values.
    m_rows = snapshot();
    auto* m = &model;
    m_connections = {
        QObject::connect(m, &QAbstractItemModel::rowsAboutToBeInserted,
                         [this](const QModelIndex& p, int first, int last) {
                           begin("insert", p);
                           EXPECT_GE(first, 0);
                           // first may equal the size, which is an append.
                           EXPECT_LE(first, static_cast<int>(m_rows.size()));
                           EXPECT_LE(first, last);
                           // The model must not have changed yet, so this count is the old one.
                           // Inserting rows 2 to 4 into a list of 5 must later give 5 + 3 = 8.
                           m_pending = {first, last, m_model.rowCount()};
                         }),
        QObject::connect(m, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                           end("insert", first, last);
                           EXPECT_EQ(m_model.rowCount(), m_pending.countBefore + (last - first + 1));
                           // New values are read from the model after the insertion. Going upwards
                           // keeps each r a valid place in the copy.
                           for (int r = first; r <= last; ++r) { m_rows.insert(m_rows.begin() + r, rowData(r)); }
                           ++inserts;
                         }),
        QObject::connect(m, &QAbstractItemModel::rowsAboutToBeRemoved,
                         [this](const QModelIndex& p, int first, int last) {
                           begin("remove", p);
                           EXPECT_GE(first, 0);
                           EXPECT_LE(first, last);
                           EXPECT_LT(last, static_cast<int>(m_rows.size()));
                           m_pending = {first, last, m_model.rowCount()};
                         }),
        QObject::connect(m, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                           end("remove", first, last);
                           EXPECT_EQ(m_model.rowCount(), m_pending.countBefore - (last - first + 1));
                           // A failed EXPECT does not stop the handler, so this test keeps a wrong
                           // range from erasing past the end.
                           if (last < static_cast<int>(m_rows.size())) {
                             m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
                           }
                           ++removes;
                         }),
        QObject::connect(m, &QAbstractItemModel::rowsAboutToBeMoved,
                         [this](const QModelIndex& sp, int first, int last, const QModelIndex& dp, int dest) {
                           begin("move", sp);
                           EXPECT_FALSE(dp.isValid());
                           EXPECT_GE(first, 0);
                           EXPECT_LE(first, last);
                           EXPECT_LT(last, static_cast<int>(m_rows.size()));
                           EXPECT_GE(dest, 0);
                           EXPECT_LE(dest, static_cast<int>(m_rows.size()));
                           // dest is the row before which the block goes, counted before the move.
                           // Moving row 2 to 2 or 3 would therefore change nothing, and Qt does
                           // not allow such a move.
                           EXPECT_FALSE(dest >= first && dest <= last + 1) << "a move onto itself";
                           m_pending = {first, last, m_model.rowCount(), dest};
                         }),
        QObject::connect(m, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int first, int last, const QModelIndex&, int dest) {
                           end("move", first, last);
                           EXPECT_EQ(dest, m_pending.dest);
                           EXPECT_EQ(m_model.rowCount(), m_pending.countBefore);
                           // The moved values come from the copy, not from the model, so a value
                           // changed along with the move is still noticed by verify().
                           std::vector<std::vector<QVariant>> moved(m_rows.begin() + first, m_rows.begin() + last + 1);
                           m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
                           // dest counts the moved rows too, so a move down is corrected by their
                           // number. Moving rows 1 and 2 of a, b, c, d, e to 5 gives 5 - 2 = 3,
                           // and the result is a, d, e, b, c.
                           int at = dest > last ? dest - (last - first + 1) : dest;
                           m_rows.insert(m_rows.begin() + at, moved.begin(), moved.end());
                           ++moves;
                         }),
        QObject::connect(m, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& tl, const QModelIndex& br, const QList<int>&) {
                           EXPECT_TRUE(m_pendingKind.empty()) << "dataChanged inside " << m_pendingKind;
                           EXPECT_TRUE(tl.isValid() && br.isValid());
                           EXPECT_LE(tl.row(), br.row());
                           EXPECT_GE(tl.row(), 0);
                           EXPECT_LT(br.row(), m_model.rowCount());
                           // All roles are read again whatever role list the signal carries, so a
                           // list that leaves out a changed role is not reported.
                           for (int r = tl.row(); r <= br.row() && r < static_cast<int>(m_rows.size()); ++r) {
                             m_rows[r] = rowData(r);
                           }
                           ++changes;
                         }),
        QObject::connect(m, &QAbstractItemModel::modelReset, [this] {
          // A reset says nothing about single rows, so the copy is replaced and earlier
          // unannounced changes can no longer be found. Call verify() before a reset to catch
          // them.
          m_rows = snapshot();
          ++resets;
        }),
        QObject::connect(m, &QAbstractItemModel::layoutChanged, [this] {
          m_rows = snapshot();
          ++layoutChanges;
        }),
    };
  }
  // The handlers capture this, so they must be cut off or a later signal would reach a destroyed
  // checker.
  ~ModelChecker() {
    for (const auto& c : m_connections) { QObject::disconnect(c); }
  }
  // A copy would share connections whose handlers still write to the first object.
  ModelChecker(const ModelChecker&) = delete;
  ModelChecker& operator=(const ModelChecker&) = delete;

  // The model holds what its signals said, and no signal is left open.
  void verify() const {
    EXPECT_TRUE(m_pendingKind.empty()) << "unfinished " << m_pendingKind;
    auto now = snapshot();
    // Stops here on a mismatch, because the loop below indexes both lists with the same r.
    ASSERT_EQ(now.size(), m_rows.size()) << "row count changed without a signal";
    for (std::size_t r = 0; r < now.size(); ++r) {
      ASSERT_EQ(now[r], m_rows[r]) << "row " << r << " differs from what the signals announced";
    }
  }
  // Clears the counters only; the copy of the rows and any open change stay as they are.
  void resetCounts() { inserts = removes = moves = changes = resets = layoutChanges = 0; }

  int inserts = 0, removes = 0, moves = 0, changes = 0, resets = 0, layoutChanges = 0;

private:
  struct Pending {
    int first = 0, last = 0, countBefore = 0, dest = 0;
  };
  void begin(const char* kind, const QModelIndex& parent) {
    EXPECT_TRUE(m_pendingKind.empty()) << kind << " begun inside " << m_pendingKind;
    // A flat list has its rows at the top level, so a valid parent is wrong.
    EXPECT_FALSE(parent.isValid());
    m_pendingKind = kind;
  }
  void end(const char* kind, int first, int last) {
    EXPECT_EQ(m_pendingKind, kind) << "end without its begin";
    EXPECT_EQ(first, m_pending.first);
    EXPECT_EQ(last, m_pending.last);
    // Cleared even after a mismatch, so that one bad pair does not make each later signal look
    // nested.
    m_pendingKind.clear();
  }
  std::vector<QVariant> rowData(int r) const {
    std::vector<QVariant> out;
    for (int role : m_roles) { out.push_back(m_model.data(m_model.index(r, 0), role)); }
    return out;
  }
  std::vector<std::vector<QVariant>> snapshot() const {
    std::vector<std::vector<QVariant>> out;
    for (int r = 0; r < m_model.rowCount(); ++r) { out.push_back(rowData(r)); }
    return out;
  }

  QAbstractItemModel& m_model;
  std::vector<int> m_roles;
  std::vector<std::vector<QVariant>> m_rows;
  std::string m_pendingKind;
  Pending m_pending;
  std::vector<QMetaObject::Connection> m_connections;
};

}  // namespace lunvo::app::testing
