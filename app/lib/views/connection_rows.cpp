/*
 * Turns a list of connections into the rows a Qt view shows, narrowed by search text and keywords.
 * setSource, setQuery, setKeywords and setAgeWords each store their input and then call refilter,
 * which builds a fresh row list from m_source and hands it to applyRows of the base class. data
 * only reads those finished rows, so an age text stands still until the next refilter.
 */
#include "views/connection_rows.h"

#include <algorithm>

#include "views/ring_mirror.h"

namespace lunvo::app::views {

// A process "curl" and a start 90 s before now give "curl · 1 Minutes Ago" with the default words;
// an empty process leaves no separator behind.
std::string connectionSourceText(const Connection& c, DateTime now, const other::AgeWords& words) {
  std::string age = other::lastUpdateTimeDesc(c.start, now, words);
  if (c.metadata.process.empty()) { return age; }
  return c.metadata.process + " · " + age;
}

ConnectionRowsModel::ConnectionRowsModel(Timers& timers, QObject* parent)
    : KeyedRowsModel<ConnectionRow>(parent), m_timers(timers) {}

QHash<int, QByteArray> ConnectionRowsModel::roleNames() const {
  return {
      {KeyRole, "key"},
      {IdRole, "connectionId"},
      {DescRole, "desc"},
      {SourceTextRole, "sourceText"},
      {ChainsRole, "chains"},
      {NetworkRole, "network"},
      {HostRole, "host"},
      {DestinationIpRole, "destinationIp"},
      {DestinationPortRole, "destinationPort"},
      {ProcessRole, "process"},
      {UploadRole, "upload"},
      {DownloadRole, "download"},
      {StartRole, "start"},
  };
}

QVariant ConnectionRowsModel::data(const QModelIndex& index, int role) const {
  const ConnectionRow* row = rowAt(index);
  if (!row) { return {}; }
  const Connection& c = row->connection;
  auto q = [](const std::string& s) { return QString::fromStdString(s); };
  switch (role) {
    case KeyRole: return q(row->key);
    case IdRole: return q(c.id);
    case Qt::DisplayRole:
    case DescRole: return q(c.desc());
    case SourceTextRole: return q(row->sourceText);
    case ChainsRole: {
      QStringList chains;
      for (const auto& ch : c.chains) { chains << q(ch); }
      return chains;
    }
    case NetworkRole: return q(c.metadata.network);
    case HostRole: return q(c.metadata.host);
    case DestinationIpRole: return q(c.metadata.destinationIP);
    case DestinationPortRole: return q(c.metadata.destinationPort);
    case ProcessRole: return q(c.metadata.process);
    // A counter the connection does not carry reads as 0, so the view gets a number either way.
    case UploadRole: return c.upload.value_or(0);
    case DownloadRole: return c.download.value_or(0);
    case StartRole:
      // Milliseconds since the clock's epoch; the cast drops any finer part.
      return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(c.start.time_since_epoch()).count());
    default: return {};
  }
}

void ConnectionRowsModel::setQuery(const QString& query) {
  std::string next = query.toStdString();
  if (next == m_query) { return; }
  m_query = std::move(next);
  // Emitted before the rows are rebuilt: a slot run directly from here sees the new query but
  // still the old rows.
  Q_EMIT filterChanged();
  refilter();
}

QStringList ConnectionRowsModel::keywords() const {
  QStringList out;
  for (const auto& k : m_keywords) { out << QString::fromStdString(k); }
  return out;
}

void ConnectionRowsModel::setKeywords(const QStringList& keywords) {
  std::vector<std::string> next;
  for (const auto& k : keywords) { next.push_back(k.toStdString()); }
  // The comparison includes the order, so the same words in another order count as a change.
  if (next == m_keywords) { return; }
  m_keywords = std::move(next);
  Q_EMIT filterChanged();
  refilter();
}

void ConnectionRowsModel::addKeyword(const QString& keyword) {
  if (keywords().contains(keyword)) { return; }
  setKeywords(keywords() << keyword);
}

void ConnectionRowsModel::removeKeyword(const QString& keyword) {
  QStringList k = keywords();
  k.removeAll(keyword);
  // Removing a word that is not in the list leaves it equal to m_keywords, and setKeywords then
  // returns without a signal.
  setKeywords(k);
}

void ConnectionRowsModel::setAgeWords(other::AgeWords words) {
  m_words = std::move(words);
  refilter();
}

void ConnectionRowsModel::setSource(std::vector<Source> source) {
  m_source = std::move(source);
  refilter();
}

void ConnectionRowsModel::refilter() {
  std::vector<std::size_t> picked;
  if (m_query.empty() && m_keywords.empty()) {
    // Nothing to filter by (the usual case): every row, without copying the list.
    picked.resize(m_source.size());
    for (std::size_t i = 0; i < picked.size(); ++i) { picked[i] = i; }
  } else {
    std::vector<Connection> all;
    all.reserve(m_source.size());
    for (const auto& s : m_source) { all.push_back(s.connection); }
    std::vector<Connection> kept = filterConnections(all, m_keywords, m_query);
    // The filter hands back connections without their keys, so the kept ones are matched to their
    // positions in all, which are also the positions in m_source. If the first and third of three
    // are kept, picked is 0, 2.
    picked = subsequenceIndices(all, kept, [](const Connection& a, const Connection& b) { return a == b; });
  }
  // Read once, so that the ages in one list are measured from the same moment.
  DateTime now = m_timers.now();
  std::vector<ConnectionRow> rows;
  rows.reserve(picked.size());
  for (std::size_t i : picked) {
    rows.push_back({m_source[i].key, m_source[i].connection, connectionSourceText(m_source[i].connection, now, m_words)});
  }
  // One row replaced by another leaves the count equal, and countChanged is then not emitted.
  int before = rowCount();
  applyRows(std::move(rows));
  if (rowCount() != before) { Q_EMIT countChanged(); }
}

}  // namespace lunvo::app::views
