#pragma once
// The live lists of the connections, requests and logs screens as QML sees them: each element
// owns its list model over the running application (the core facade, the request and log
// rings) and hands it to the view as `model`. Without an application around them (a test of
// the views alone) they stand on empty rings of their own and a core that never answers, so
// the views show their empty states.
#include <memory>

#include <QAbstractItemModel>
#include <QJSValue>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "common/collections.h"
#include "common/timers.h"
#include "models/common.h"
#include "state/holders.h"

namespace lunvo::app::views {
class ConnectionsModel;
class ConnectionSource;
class LogsModel;
class RequestsModel;
}  // namespace lunvo::app::views

namespace lunvo::app::ui {

// The timers the live lists run on: the event loop's, unless a test puts its own.
Timers& liveListTimers();
void setLiveListTimers(Timers* timers);

// The current connections, fetched while `active` (the screen is shown), a second after each
// answer, with back-off while the core fails to answer.
class ConnectionsFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QAbstractItemModel* model READ model CONSTANT)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
  explicit ConnectionsFeed(QObject* parent = nullptr);
  ~ConnectionsFeed() override;
  QAbstractItemModel* model() const;
  bool active() const;
  void setActive(bool active);

Q_SIGNALS:
  void activeChanged();

private:
  std::unique_ptr<views::ConnectionSource> m_source;
  std::unique_ptr<views::ConnectionsModel> m_model;
};

// The recent requests, newest first. `savedOffset` is the list's scroll position when a scroll
// last ended, kept for the whole process so that the next opening starts there.
class RequestsFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QAbstractItemModel* model READ model CONSTANT)
  Q_PROPERTY(double savedOffset READ savedOffset WRITE setSavedOffset NOTIFY savedOffsetChanged)

public:
  explicit RequestsFeed(QObject* parent = nullptr);
  ~RequestsFeed() override;
  QAbstractItemModel* model() const;
  double savedOffset() const;
  void setSavedOffset(double offset);

Q_SIGNALS:
  void savedOffsetChanged();

private:
  std::unique_ptr<RingHolder<Connection>> m_ownRing;
  std::unique_ptr<views::RequestsModel> m_model;
};

// The log list, newest first, and its export.
class LogsFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QAbstractItemModel* model READ model CONSTANT)
  Q_PROPERTY(double savedOffset READ savedOffset WRITE setSavedOffset NOTIFY savedOffsetChanged)

public:
  explicit LogsFeed(QObject* parent = nullptr);
  ~LogsFeed() override;
  QAbstractItemModel* model() const;
  double savedOffset() const;
  void setSavedOffset(double offset);
  // Writes the whole log list (not only the lines the filter shows) to a file the user picks;
  // done is called with {written: bool} or {error: text}. Without an application: an error.
  Q_INVOKABLE void exportLogs(const QJSValue& done);

Q_SIGNALS:
  void savedOffsetChanged();

private:
  std::unique_ptr<RingHolder<Log>> m_ownRing;
  std::unique_ptr<views::LogsModel> m_model;
};

}  // namespace lunvo::app::ui
