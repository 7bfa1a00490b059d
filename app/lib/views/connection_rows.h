#pragma once
// The rows of the connections and requests screens: one connection each, with the texts its
// row shows, filtered by the page's search text and keyword chips. A keyword keeps the
// connections whose chain or process name equals it; the search text matches network, host,
// process and chain names (trimmed) or the destination address (as typed).
#include <string>
#include <vector>

#include <QStringList>

#include "common/other.h"
#include "common/timers.h"
#include "models/common.h"
#include "views/keyed_rows_model.h"

namespace lunvo::app::views {

struct ConnectionRow {
  std::string key;
  Connection connection;
  std::string sourceText;  // "process · age", or the age alone
  friend bool operator==(const ConnectionRow&, const ConnectionRow&) = default;
};

// "process · age" when the process is known, else the age alone.
std::string connectionSourceText(const Connection& c, DateTime now, const other::AgeWords& words);

class ConnectionRowsModel : public KeyedRowsModel<ConnectionRow> {
  Q_OBJECT
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY filterChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY countChanged)

public:
  enum Roles {
    KeyRole = Qt::UserRole + 1,
    IdRole,
    DescRole,
    SourceTextRole,
    ChainsRole,
    NetworkRole,
    HostRole,
    DestinationIpRole,
    DestinationPortRole,
    ProcessRole,
    UploadRole,
    DownloadRole,
    StartRole,
  };
  Q_ENUM(Roles)

  ConnectionRowsModel(Timers& timers, QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString query() const { return QString::fromStdString(m_query); }
  void setQuery(const QString& query);
  QStringList keywords() const;
  void setKeywords(const QStringList& keywords);
  // A chip pressed in a row: the keyword is added unless it is there already.
  Q_INVOKABLE void addKeyword(const QString& keyword);
  Q_INVOKABLE void removeKeyword(const QString& keyword);
  int count() const { return rowCount(); }
  bool empty() const { return rowCount() == 0; }

  // The catalogue's age words ("Just", " Ago"...).
  void setAgeWords(other::AgeWords words);

Q_SIGNALS:
  void filterChanged();
  void countChanged();

protected:
  struct Source {
    std::string key;
    Connection connection;
  };
  // The unfiltered connections in row order; the rows become those that pass the filter.
  void setSource(std::vector<Source> source);
  const std::vector<Source>& source() const { return m_source; }
  void refilter();

  Timers& m_timers;

private:
  std::vector<Source> m_source;
  std::string m_query;
  std::vector<std::string> m_keywords;
  other::AgeWords m_words;
};

}  // namespace lunvo::app::views
