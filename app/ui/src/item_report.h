#pragma once
// A test hook for the input-driven window tests: while the application runs, a JSON file
// names every visible item of the window that has an object name, with its place on the
// screen and the few properties a test waits on (its text, a control's phase). A test then
// clicks at the place the window itself reports instead of at guessed coordinates.
//
// The file is rewritten (atomically) a few times a second:
//   {"items": {"NAME": {"x": .., "y": .., "width": .., "height": .., "text": .., "phase": ..}}}
// x and y are screen coordinates of the item's top left corner. An item hidden by an
// ancestor, of zero size or outside the window is left out; of several items with one
// name the first in the tree is kept.
#include <QByteArray>
#include <QString>
#include <QTimer>

class QQuickWindow;

namespace lunvo::app::ui {

// The report of the window as it is now.
QByteArray itemReport(QQuickWindow* window);

class ItemReport {
public:
  // An empty path reports nothing.
  ItemReport(QQuickWindow* window, QString path);

private:
  void write();

  QQuickWindow* m_window;
  QString m_path;
  QTimer m_timer;
  QByteArray m_last;
};

}  // namespace lunvo::app::ui
