#include "item_tree_check.h"

#include <algorithm>
#include <vector>

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QScreen>
#include <QSGRendererInterface>

namespace lunvo::app::ui {

namespace {

// Font metrics round differently from the layout by a pixel; texts of adjacent lines touch.
constexpr qreal kTolerance = 1.0;
// An overlap smaller than this in either direction is two boxes touching, not texts over one
// another.
constexpr qreal kOverlapMin = 2.0;
// Below this opacity an item is fading in or out, or hidden on purpose.
constexpr qreal kInvisibleOpacity = 0.05;
constexpr qreal kOpaque = 0.99;
// The value of Text.ElideNone.
constexpr int kElideNone = 3;

const QRectF kEverywhere(-1e9, -1e9, 2e9, 2e9);

bool within(const QRectF& inner, const QRectF& outer) {
  return inner.left() >= outer.left() - kTolerance && inner.top() >= outer.top() - kTolerance &&
         inner.right() <= outer.right() + kTolerance && inner.bottom() <= outer.bottom() + kTolerance;
}

bool meets(const QRectF& a, const QRectF& b) {
  const QRectF i = a.intersected(b);
  return i.width() > kOverlapMin && i.height() > kOverlapMin;
}

QString rectText(const QRectF& r) {
  return QStringLiteral("(%1,%2 %3x%4)").arg(qRound(r.x())).arg(qRound(r.y())).arg(qRound(r.width())).arg(qRound(r.height()));
}

// The type's name as QML knows it: "Label", "SettingsRow", not "QQuickLabel_QML_12".
QString typeName(const QObject* o) {
  QString name = QString::fromLatin1(o->metaObject()->className());
  if (int cut = name.indexOf(QLatin1String("_QML")); cut > 0) { name.truncate(cut); }
  if (name.startsWith(QLatin1String("QQuick"))) { name = name.mid(6); }
  return name;
}

QString describe(QQuickItem* item) {
  QString out = typeName(item);
  if (!item->objectName().isEmpty()) { out += QLatin1Char('#') + item->objectName(); }
  // The nearest named items above it locate it on the screen.
  int named = 0;
  for (QQuickItem* p = item->parentItem(); p && named < 2; p = p->parentItem()) {
    if (p->objectName().isEmpty()) { continue; }
    out += QStringLiteral(" in ") + typeName(p) + QLatin1Char('#') + p->objectName();
    ++named;
  }
  return out;
}

bool isText(const QQuickItem* item) {
  return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// The software renderer draws neither a layer's effect nor the item under it.
bool effectLeftOut(QQuickItem* item, bool software) {
  if (!software) { return false; }
  auto* layer = item->property("layer").value<QObject*>();
  return layer && layer->property("enabled").toBool() && layer->property("effect").value<QObject*>() != nullptr;
}

struct Node {
  QQuickItem* item = nullptr;
  int order = 0;        // paint order: later ones are drawn over earlier ones
  bool drawn = false;   // visible, not transparent, not left out by the renderer
  qreal opacity = 1;
  QRectF rect;          // the item's own rectangle, in the scene
  QRectF hardClip;      // the clips of items between it and its scrolling area (or the window)
  QRectF scrollClip;    // the scrolling area's viewport and everything above it
  QQuickItem* clipper = nullptr;    // the innermost clipping item of hardClip
  QQuickItem* flickable = nullptr;  // the nearest scrolling area above it
  QQuickItem* popup = nullptr;      // the nearest popup above it
};

class Walker {
public:
  explicit Walker(QQuickWindow* window) : m_window(window) {
    m_software = window->rendererInterface() &&
                 window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    m_windowRect = QRectF(0, 0, window->width(), window->height());
  }

  void walk(QQuickItem* item, const Node& parent) {
    Node n;
    n.item = item;
    n.opacity = parent.opacity * item->opacity();
    n.drawn = (parent.item == nullptr || parent.drawn) && item->isVisible() && n.opacity > kInvisibleOpacity &&
              !effectLeftOut(item, m_software);
    n.rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    n.hardClip = parent.hardClip;
    n.scrollClip = parent.scrollClip;
    n.clipper = parent.clipper;
    n.flickable = parent.flickable;
    n.popup = parent.popup;
    if (item->clip()) {
      n.hardClip = n.hardClip.intersected(n.rect);
      n.clipper = item;
    }
    if (item->inherits("QQuickPopupItem")) { n.popup = item; }

    std::vector<QQuickItem*> kids;
    for (QQuickItem* k : item->childItems()) { kids.push_back(k); }
    std::stable_sort(kids.begin(), kids.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });

    // What lies inside a scrolling area is cut by the area's edges only as far as it is
    // scrolled: those edges (and the window's) become the scroll clip of its content.
    Node inside = n;
    if (item->inherits("QQuickFlickable")) {
      inside.flickable = item;
      inside.scrollClip = n.hardClip.intersected(n.scrollClip).intersected(n.rect);
      inside.hardClip = kEverywhere;
      inside.clipper = nullptr;
      if (n.drawn && !parent.flickable && !within(n.rect, m_windowRect)) {
        m_findings << QStringLiteral("scrolling area %1 %2 reaches past the window %3")
                          .arg(describe(item), rectText(n.rect), rectText(m_windowRect));
      }
    }

    for (QQuickItem* k : kids) {
      if (k->z() < 0) { walk(k, inside); }
    }
    n.order = m_order++;
    m_nodes.push_back(n);
    for (QQuickItem* k : kids) {
      if (k->z() >= 0) { walk(k, inside); }
    }
  }

  QStringList run(const QString& screen) {
    if (QScreen* s = m_window->screen()) {
      const QRect available = s->availableGeometry();
      if (!available.contains(m_window->geometry())) {
        m_findings << QStringLiteral("the window %1 does not fit the screen's available area %2")
                          .arg(rectText(m_window->geometry()), rectText(available));
      }
    }
    Node top;
    top.hardClip = m_windowRect;
    top.scrollClip = kEverywhere;
    walk(m_window->contentItem(), top);
    std::sort(m_nodes.begin(), m_nodes.end(), [](const Node& a, const Node& b) { return a.order < b.order; });
    checkTexts();
    QStringList out;
    for (const QString& f : m_findings) { out << screen + QStringLiteral(": ") + f; }
    return out;
  }

private:
  struct Shown {
    const Node* node;
    QRectF part;  // the drawn part of the text, in the scene
    QString text;
  };

  bool opaque(const Node& n) const {
    if (!n.drawn || n.opacity < kOpaque || !n.item->inherits("QQuickRectangle")) { return false; }
    return n.item->property("color").value<QColor>().alpha() == 255;
  }
  QRectF drawnRect(const Node& n) const { return n.rect.intersected(n.hardClip).intersected(n.scrollClip); }

  static bool isUnder(QQuickItem* item, QQuickItem* ancestor) {
    for (QQuickItem* p = item; p; p = p->parentItem()) {
      if (p == ancestor) { return true; }
    }
    return false;
  }

  // The text's laid-out rectangle in its own coordinates: a Text draws where its lines are
  // (which may pass its box), an input draws inside its box and scrolls what does not fit.
  static QRectF textRect(QQuickItem* item) {
    if (item->inherits("QQuickText")) { return item->boundingRect(); }
    const qreal left = item->property("leftPadding").toReal();
    const qreal right = item->property("rightPadding").toReal();
    const qreal top = item->property("topPadding").toReal();
    const qreal bottom = item->property("bottomPadding").toReal();
    const QRectF inner(left, top, item->width() - left - right, item->height() - top - bottom);
    const qreal width = std::min(inner.width(), item->property("contentWidth").toReal());
    const qreal height = std::min(inner.height(), item->property("contentHeight").toReal());
    const int align = item->property("effectiveHorizontalAlignment").toInt();
    qreal x = inner.left();
    if (align & Qt::AlignRight) {
      x = inner.right() - width;
    } else if (align & Qt::AlignHCenter) {
      x = inner.left() + (inner.width() - width) / 2;
    }
    return QRectF(x, inner.top(), width, inner.height() > height ? inner.height() : height);
  }

  void checkOwnBox(const Node& n, const QString& text) {
    QQuickItem* item = n.item;
    if (!item->inherits("QQuickText")) { return; }
    const bool elides = item->property("elide").toInt() != kElideNone;
    const QRectF box(0, 0, item->width(), item->height());
    if (item->property("truncated").toBool() && !elides) {
      m_findings << QStringLiteral("text \"%1\" of %2 loses lines without an elide").arg(text, describe(item));
    } else if (item->clip() && !within(item->boundingRect(), box)) {
      m_findings << QStringLiteral("text \"%1\" of %2 is clipped by its own box %3")
                        .arg(text, describe(item), rectText(item->mapRectToScene(box)));
    }
  }

  void checkTexts() {
    std::vector<Shown> shown;
    for (const Node& n : m_nodes) {
      if (!n.drawn || !isText(n.item)) { continue; }
      const QString text = n.item->property("text").toString().simplified();
      if (text.isEmpty()) { continue; }
      const QString quoted = text.left(40);
      const QRectF r = n.item->mapRectToScene(textRect(n.item));
      if (r.isEmpty()) { continue; }
      // Scrolled out of its area, or hidden whole by a clip that folds it away: not shown.
      const QRectF inView = r.intersected(n.scrollClip);
      if (inView.isEmpty()) { continue; }
      if (!n.flickable && !within(r, m_windowRect)) {
        m_findings << QStringLiteral("text \"%1\" of %2 %3 is outside the window %4")
                          .arg(quoted, describe(n.item), rectText(r), rectText(m_windowRect));
        continue;
      }
      const QRectF part = inView.intersected(n.hardClip);
      if (part.isEmpty()) { continue; }
      if (!within(inView, n.hardClip)) {
        m_findings << QStringLiteral("text \"%1\" of %2 %3 is cut by the clip of %4 %5")
                          .arg(quoted, describe(n.item), rectText(r),
                               n.clipper ? describe(n.clipper) : QStringLiteral("the window"), rectText(n.hardClip));
      }
      checkOwnBox(n, quoted);
      shown.push_back({&n, part, quoted});
    }

    for (const Shown& s : shown) {
      if (!s.node->popup) { continue; }
      const bool backed = std::any_of(m_nodes.begin(), m_nodes.end(), [&](const Node& c) {
        return c.order < s.node->order && isUnder(c.item, s.node->popup) && opaque(c) && within(s.part, drawnRect(c));
      });
      if (!backed) {
        m_findings << QStringLiteral("text \"%1\" of %2 %3 has no opaque surface of its popup under it")
                          .arg(s.text, describe(s.node->item), rectText(s.part));
      }
    }

    for (std::size_t i = 0; i < shown.size(); ++i) {
      for (std::size_t j = i + 1; j < shown.size(); ++j) {
        const Shown& a = shown[i];
        const Shown& b = shown[j];
        if (!meets(a.part, b.part)) { continue; }
        const QRectF both = a.part.intersected(b.part);
        const int lo = std::min(a.node->order, b.node->order);
        const int hi = std::max(a.node->order, b.node->order);
        const bool separated = std::any_of(m_nodes.begin(), m_nodes.end(), [&](const Node& c) {
          return c.order > lo && c.order < hi && opaque(c) && within(both, drawnRect(c));
        });
        if (!separated) {
          m_findings << QStringLiteral("texts \"%1\" of %2 and \"%3\" of %4 overlap at %5")
                            .arg(a.text, describe(a.node->item), b.text, describe(b.node->item), rectText(both));
        }
      }
    }
  }

  QQuickWindow* m_window;
  bool m_software = false;
  QRectF m_windowRect;
  int m_order = 0;
  std::vector<Node> m_nodes;
  QStringList m_findings;
};

}  // namespace

QStringList checkItemTree(QQuickWindow* window, const QString& screen) {
  if (!window || !window->contentItem()) { return {screen + QStringLiteral(": no window to check")}; }
  Walker walker(window);
  return walker.run(screen);
}

}  // namespace lunvo::app::ui
