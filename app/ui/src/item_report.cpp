/*
 * A timer walks the window's item tree every 100 ms, turns it into compact JSON and replaces the
 * file at the given path when the bytes differ from the last ones saved.
 */
#include "item_report.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>

namespace lunvo::app::ui {
namespace {

void collect(QQuickItem* item, const QRectF& windowRect, QJsonObject& items) {
  if (!item->isVisible()) { return; }  // hides its children too
  const QString name = item->objectName();
  if (!name.isEmpty() && !items.contains(name) && item->width() > 0 && item->height() > 0) {
    const QRectF inWindow = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    if (inWindow.intersects(windowRect)) {
      const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
      QJsonObject o{{"x", topLeft.x()}, {"y", topLeft.y()}, {"width", item->width()}, {"height", item->height()}};
      for (const char* property : {"text", "phase"}) {
        // An item without the property yields an invalid QVariant, so the key is missing rather
        // than empty.
        const QVariant v = item->property(property);
        if (v.isValid()) { o.insert(property, v.toString()); }
      }
      items.insert(name, o);
    }
  }
  // Reached even when the item itself was left out for its size or place, since a child may lie
  // outside its parent's box.
  for (QQuickItem* child : item->childItems()) { collect(child, windowRect, items); }
}

}  // namespace

QByteArray itemReport(QQuickWindow* window) {
  QJsonObject items;
  if (window && window->contentItem()) {
    collect(window->contentItem(), QRectF(0, 0, window->width(), window->height()), items);
  }
  return QJsonDocument(QJsonObject{{"items", items}}).toJson(QJsonDocument::Compact);
}

ItemReport::ItemReport(QQuickWindow* window, QString path) : m_window(window), m_path(std::move(path)) {
  if (m_path.isEmpty() || !m_window) { return; }
  m_timer.setInterval(100);
  QObject::connect(&m_timer, &QTimer::timeout, [this] { write(); });
  m_timer.start();
}

void ItemReport::write() {
  QByteArray report = itemReport(m_window);
  // QJsonObject keeps its keys sorted, so an unchanged window gives identical bytes.
  if (report == m_last) { return; }
  QSaveFile out(m_path);
  // m_last changes only after a successful commit, so a failed write is tried again at the next
  // tick.
  if (out.open(QIODevice::WriteOnly) && out.write(report) == report.size() && out.commit()) { m_last = std::move(report); }
}

}  // namespace lunvo::app::ui
