#pragma once
// Short transient messages in the lower left corner of the window, above the page. Every message
// lives on its own: it slides and fades in over 450 ms, starts leaving 3 s after it appeared
// (the same animation backwards) and is gone 450 ms later. Several can show at once, stacked
// oldest at the top; a new one never waits for or replaces the others. QML draws the list (this
// model's rows) and runs the animations; the times live here.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QString>

#include "common/timers.h"

namespace lunvo::app::theme {

class MessageOverlay : public QAbstractListModel {
  Q_OBJECT
  // The newest message's text, empty when none is shown.
  Q_PROPERTY(QString text READ text NOTIFY changed)
  // There are messages and the page has set an offset: where none is set (the sign-in page),
  // messages are accepted but not shown.
  Q_PROPERTY(bool visible READ visible NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  // Where the home page's navigation bar puts the overlay: the rail's width to the right on a
  // wide window, the bottom bar's height upwards on a narrow one.
  Q_PROPERTY(double offsetX READ offsetX NOTIFY changed)
  Q_PROPERTY(double offsetY READ offsetY NOTIFY changed)
  Q_PROPERTY(int animationDuration READ animationDuration CONSTANT)

public:
  static constexpr std::chrono::milliseconds kDuration{3000};
  static constexpr std::chrono::milliseconds kAnimation{450};  // 1.5 times 300 ms

  enum Role { IdRole = Qt::UserRole + 1, TextRole, LeavingRole };

  struct Message {
    QString id;    // UUID v4: QML keys its item by it
    QString text;
    bool leaving = false;  // its exit animation runs
    friend bool operator==(const Message&, const Message&) = default;
  };

  explicit MessageOverlay(Timers& timers = systemTimers(), QObject* parent = nullptr);
  ~MessageOverlay() override;

  // Adds a message at the bottom; the empty text shows nothing. duration: how long before it
  // starts leaving.
  Q_INVOKABLE void show(const QString& text);
  void show(const QString& text, std::chrono::milliseconds duration);
  Q_INVOKABLE void setOffset(double x, double y);

  const std::vector<Message>& messages() const { return m_messages; }
  QString text() const { return m_messages.empty() ? QString() : m_messages.back().text; }
  bool visible() const { return !m_messages.empty() && (m_offsetX != 0.0 || m_offsetY != 0.0); }
  int count() const { return static_cast<int>(m_messages.size()); }
  double offsetX() const { return m_offsetX; }
  double offsetY() const { return m_offsetY; }
  int animationDuration() const { return static_cast<int>(kAnimation.count()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
  void changed();

private:
  int indexOf(const QString& id) const;
  void startLeaving(const QString& id);
  void remove(const QString& id);

  Timers& m_timers;
  std::vector<Message> m_messages;
  // Each message's two timers (start leaving, remove), cancelled if the overlay goes first.
  std::map<QString, std::pair<Timers::Id, Timers::Id>> m_timersOf;
  double m_offsetX = 0;
  double m_offsetY = 0;
};

}  // namespace lunvo::app::theme
