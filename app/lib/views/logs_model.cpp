/*
 * Turns the lines of the log ring into list rows. A ring change is copied into the mirror at once,
 * while the rebuild it asks for goes through the throttle; a new search text or keyword set
 * rebuilds straight away. The rebuild filters the mirrored lines, traces the survivors back to
 * their entries to recover the arrival numbers, and hands the rows to the base class newest first.
 */
#include "views/logs_model.h"

namespace lunvo::app::views {

namespace {
constexpr std::chrono::milliseconds kRedrawWindow{300};
bool sameLine(const Log& a, const Log& b) {
  return a.logLevel == b.logLevel && a.payload == b.payload && a.dateTime == b.dateTime;
}
}  // namespace

LogsModel::LogsModel(RingHolder<Log>& logs, Timers& timers, QObject* parent)
    : KeyedRowsModel<LogRow>(parent), m_logs(logs), m_timers(timers), m_throttle(timers) {
  m_mirror.sync(m_logs.value());
  show();
  QObject::connect(&m_logs, &HolderBase::changed, this, [this] {
    m_mirror.sync(m_logs.value());
    // The mirror is already up to date when the delayed redraw runs, so a single rebuild covers a
    // whole burst.
    m_throttle.call("logs", [this] { show(); }, kRedrawWindow);
  });
}

QHash<int, QByteArray> LogsModel::roleNames() const {
  return {{KeyRole, "key"}, {PayloadRole, "payload"}, {LevelRole, "level"}, {DateTimeRole, "dateTime"}};
}

QVariant LogsModel::data(const QModelIndex& index, int role) const {
  const LogRow* row = rowAt(index);
  if (!row) { return {}; }
  switch (role) {
    case KeyRole: return static_cast<qulonglong>(row->key);
    case Qt::DisplayRole:
    case PayloadRole: return QString::fromStdString(row->payload);
    case LevelRole: return QString::fromUtf8(enumName(row->level).data(), static_cast<int>(enumName(row->level).size()));
    case DateTimeRole: return QString::fromStdString(row->dateTime);
    default: return {};
  }
}

void LogsModel::setQuery(const QString& query) {
  std::string next = query.toStdString();
  // An unchanged text costs neither a signal nor a rebuild.
  if (next == m_query) { return; }
  m_query = std::move(next);
  Q_EMIT filterChanged();
  show();
}

QStringList LogsModel::keywords() const {
  QStringList out;
  for (const auto& k : m_keywords) { out << QString::fromStdString(k); }
  return out;
}

void LogsModel::setKeywords(const QStringList& keywords) {
  std::vector<std::string> next;
  for (const auto& k : keywords) { next.push_back(k.toStdString()); }
  if (next == m_keywords) { return; }
  m_keywords = std::move(next);
  Q_EMIT filterChanged();
  show();
}

void LogsModel::addKeyword(const QString& keyword) {
  if (keywords().contains(keyword)) { return; }
  setKeywords(keywords() << keyword);
}

void LogsModel::removeKeyword(const QString& keyword) {
  QStringList k = keywords();
  k.removeAll(keyword);
  setKeywords(k);
}

void LogsModel::show() {
  const auto& entries = m_mirror.entries();
  std::vector<Log> all;
  all.reserve(entries.size());
  for (const auto& e : entries) { all.push_back(e.value); }
  std::vector<Log> kept = filterLogs(all, m_keywords, m_query);
  // The filter gives back plain Log values without arrival numbers. These indices lead back to the
  // entries, whose seq becomes the row key; by content alone, two lines with equal text and time
  // could not be told apart.
  std::vector<std::size_t> picked = subsequenceIndices(all, kept, sameLine);
  std::vector<LogRow> rows;
  rows.reserve(picked.size());
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    const auto& e = entries[*it];
    rows.push_back({e.seq, e.value.logLevel, e.value.payload.value_or(""), localDateTimeText(e.value.dateTime)});
  }
  // Read before the rows are replaced. A full ring that drops one line and gains one goes from
  // 1000 to 1000 rows, so countChanged stays silent.
  int before = rowCount();
  applyRows(std::move(rows));
  if (rowCount() != before) { Q_EMIT countChanged(); }
}

}  // namespace lunvo::app::views
