#pragma once
// The in-memory log list, newest first, filtered by the page's search text and level chips.
// It follows the log ring (at most the ring's 1000 lines), redrawn at most once per 300 ms.
// Rows are keyed by the line's arrival number, never by its time: lines stamped in the same
// instant, even with the same text, all stay.
#include <cstdint>
#include <string>
#include <vector>

#include <QStringList>

#include "common/timers.h"
#include "models/common.h"
#include "common/timing.h"
#include "state/holders.h"
#include "views/keyed_rows_model.h"
#include "views/ring_mirror.h"

namespace lunvo::app::views {

struct LogRow {
  std::uint64_t key = 0;
  LogLevel level = LogLevel::info;
  std::string payload;
  std::string dateTime;
  friend bool operator==(const LogRow&, const LogRow&) = default;
};

class LogsModel final : public KeyedRowsModel<LogRow> {
  Q_OBJECT
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY filterChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY countChanged)

public:
  enum Roles { KeyRole = Qt::UserRole + 1, PayloadRole, LevelRole, DateTimeRole };
  Q_ENUM(Roles)

  LogsModel(RingHolder<Log>& logs, Timers& timers, QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Matched in any letter case against the payload and the level name.
  QString query() const { return QString::fromStdString(m_query); }
  void setQuery(const QString& query);
  // Level names; a line is kept when every keyword is its level (two levels keep nothing).
  QStringList keywords() const;
  void setKeywords(const QStringList& keywords);
  Q_INVOKABLE void addKeyword(const QString& keyword);
  Q_INVOKABLE void removeKeyword(const QString& keyword);
  int count() const { return rowCount(); }
  bool empty() const { return rowCount() == 0; }

Q_SIGNALS:
  void filterChanged();
  void countChanged();

private:
  void show();

  RingHolder<Log>& m_logs;
  Timers& m_timers;
  RingMirror<Log> m_mirror;
  Throttler m_throttle;
  std::string m_query;
  std::vector<std::string> m_keywords;
};

}  // namespace lunvo::app::views
