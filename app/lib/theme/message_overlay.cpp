/*
 * Keeps a list model of transient messages, each driven by two timers. Showing a message appends a
 * row and starts both timers; the first flags the row as leaving, the second removes it. The
 * callbacks carry the message's id and look its row up when they fire, because older rows may have
 * gone by then and shifted the rest.
 */
#include "theme/message_overlay.h"

#include <algorithm>

#include "common/other.h"

namespace lunvo::app::theme {

MessageOverlay::MessageOverlay(Timers& timers, QObject* parent) : QAbstractListModel(parent), m_timers(timers) {}

// Pending callbacks capture this, so they are cancelled before the object goes.
MessageOverlay::~MessageOverlay() {
  for (const auto& [id, timers] : m_timersOf) {
    m_timers.cancel(timers.first);
    m_timers.cancel(timers.second);
  }
}

void MessageOverlay::show(const QString& text) { show(text, kDuration); }

void MessageOverlay::show(const QString& text, std::chrono::milliseconds duration) {
  if (text.isEmpty()) { return; }
  const QString id = QString::fromStdString(other::uuidV4());
  const int row = count();
  beginInsertRows(QModelIndex(), row, row);
  m_messages.push_back(Message{id, text, false});
  endInsertRows();
  // Both delays count from now, not from each other: by default the row is flagged at 3000 ms and
  // removed at 3450 ms.
  m_timersOf[id] = {m_timers.start(duration, [this, id] { startLeaving(id); }),
                    m_timers.start(duration + kAnimation, [this, id] { remove(id); })};
  Q_EMIT changed();
}

void MessageOverlay::setOffset(double x, double y) {
  if (x == m_offsetX && y == m_offsetY) { return; }
  m_offsetX = x;
  m_offsetY = y;
  Q_EMIT changed();
}

int MessageOverlay::indexOf(const QString& id) const {
  const auto it = std::find_if(m_messages.begin(), m_messages.end(), [&](const Message& m) { return m.id == id; });
  return it == m_messages.end() ? -1 : static_cast<int>(it - m_messages.begin());
}

// Touches one role of one row. The count and the newest text stay as they are, so changed is not
// emitted.
void MessageOverlay::startLeaving(const QString& id) {
  const int row = indexOf(id);
  if (row < 0) { return; }
  m_messages[static_cast<std::size_t>(row)].leaving = true;
  const QModelIndex at = index(row);
  Q_EMIT dataChanged(at, at, {LeavingRole});
}

void MessageOverlay::remove(const QString& id) {
  const int row = indexOf(id);
  if (row < 0) { return; }
  beginRemoveRows(QModelIndex(), row, row);
  m_messages.erase(m_messages.begin() + row);
  endRemoveRows();
  // Drops the used timer ids with the message, which leaves the destructor only those of messages
  // still listed.
  m_timersOf.erase(id);
  Q_EMIT changed();
}

// In a flat list a valid parent is itself a row, and rows have no children.
int MessageOverlay::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MessageOverlay::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) { return {}; }
  const Message& m = m_messages[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return m.id;
    case Qt::DisplayRole:
    case TextRole:
      return m.text;
    case LeavingRole:
      return m.leaving;
    default:
      return {};
  }
}

QHash<int, QByteArray> MessageOverlay::roleNames() const {
  return {{IdRole, "messageId"}, {TextRole, "text"}, {LeavingRole, "leaving"}};
}

}  // namespace lunvo::app::theme
