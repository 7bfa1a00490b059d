/*
 * Joins the views to the shell. Route requests are checked against the route table and leave as
 * signals, header buttons go to the HeaderActions set by setHeaderActions, and running is relayed
 * from RenderControl. Dialogs from both interfaces meet in openDialog, which stores the callback
 * under an id and emits dialogRequested; the views answer through dialogClosed with that id.
 */
#include "app_bridge.h"

#include "platform/log.h"
#include "render_control.h"
#include "routes.h"
#include "tray_menu.h"

namespace lunvo::app::ui {

AppBridge::AppBridge(RenderControl& render, QString startRoute, QObject* parent)
    : QObject(parent), m_render(render), m_startRoute(std::move(startRoute)) {
  connect(&m_render, &RenderControl::runningChanged, this, &AppBridge::runningChanged);
}

// The pointer is kept but not owned, and may be null: the pin then reads as off and the header's
// buttons do nothing beyond the pin's own state.
void AppBridge::setHeaderActions(HeaderActions* actions) {
  m_header = actions;
  // The pin starts as the window system has it.
  bool on = actions && actions->isAlwaysOnTop();
  if (on != m_pinned) {
    m_pinned = on;
    Q_EMIT pinnedChanged();
  }
}

QString AppBridge::initialRoute() const { return QString::fromLatin1(kInitialRoute); }

bool AppBridge::running() const { return m_render.running(); }

QString AppBridge::title() const { return QString::fromUtf8(kTrayToolTip); }

// An unknown path gives an empty map, so a caller can tell it from a route by the missing keys.
QVariantMap AppBridge::route(const QString& path) const {
  const Route* r = findRoute(path.toStdString());
  if (!r) { return {}; }
  return {{"path", QString::fromStdString(r->path)},
          {"page", QString::fromStdString(r->page)},
          {"titleKey", QString::fromStdString(r->titleKey)},
          {"title", QString::fromStdString(r->title)},
          {"needsId", r->needsId},
          {"view", QString::fromStdString(r->view)}};
}

bool AppBridge::navigate(const QString& path, const QVariant& argument) {
  const Route* r = findRoute(path.toStdString());
  if (!r) {
    commonPrint().log("navigate: no route " + path.toStdString());
    return false;
  }
  if (r->needsId) {
    bool ok = false;
    (void)argument.toString().toLongLong(&ok);
    // The id is judged by its text form: 42 and "42" pass, while "4x", 1.5 and a missing argument
    // fail. The argument itself is passed on unconverted.
    if (!ok || argument.typeId() == QMetaType::Bool) {
      commonPrint().log("navigate: " + r->path + " needs an integer id");
      return false;
    }
  }
  Q_EMIT routeRequested(path, argument);
  return true;
}

bool AppBridge::resetRoute(const QString& path) {
  if (!findRoute(path.toStdString())) {
    commonPrint().log("resetRoute: no route " + path.toStdString());
    return false;
  }
  Q_EMIT routeResetRequested(path);
  return true;
}

void AppBridge::togglePin() {
  // The state flips even without a header, so pinned and its signal stay in step with the button.
  m_pinned = !m_pinned;
  if (m_header) { m_header->setAlwaysOnTop(m_pinned); }
  Q_EMIT pinnedChanged();
}

void AppBridge::minimize() {
  if (m_header) { m_header->minimize(); }
}

void AppBridge::startDrag() {
  if (m_header) { m_header->startDragging(); }
}

void AppBridge::close() {
  if (m_header) { m_header->requestClose(); }
}

int AppBridge::openDialog(const QString& title, const QString& message, bool cancelable, const QString& confirmText,
                          const QString& cancelText, std::function<void(std::optional<bool>)> done) {
  int id = m_nextDialog++;
  // The callback is stored before the signal goes out, because a view may answer with this id
  // while the emit is still running.
  m_dialogs.emplace(id, std::move(done));
  // Rendering is resumed first so that the views can draw the dialog.
  m_render.resume();
  Q_EMIT dialogRequested(id, title, message, cancelable, confirmText, cancelText);
  return id;
}

void AppBridge::dialogClosed(int id, bool confirmed) {
  auto it = m_dialogs.find(id);
  if (it == m_dialogs.end()) { return; }
  // The callback is taken out and its entry erased before it runs: it may open another dialog, and
  // a second answer for the same id finds nothing.
  auto done = std::move(it->second);
  m_dialogs.erase(it);
  if (done) { done(confirmed); }
}

void AppBridge::showMessage(const DialogRequest& request, std::function<void(bool)> done) {
  openDialog(QString::fromStdString(request.title), QString::fromStdString(request.message), request.cancelable,
             request.confirmText ? QString::fromStdString(*request.confirmText) : QString(), QString(),
             [done = std::move(done)](std::optional<bool> confirmed) {
               // This caller knows only yes or no, so a dialog without an answer counts as not
               // confirmed.
               if (done) { done(confirmed.value_or(false)); }
             });
}

// The requested duration is not used; the notice takes the same way as one without it.
void AppBridge::showNotifier(const std::string& text, std::chrono::milliseconds) { showNotifier(text); }

void AppBridge::showMessage(const std::string& message, const std::string& title) {
  // The empty callback still takes an entry, which dialogClosed erases without calling anything.
  openDialog(QString::fromStdString(title), QString::fromStdString(message), false, QString(), QString(), {});
}

void AppBridge::showNotifier(const std::string& text) {
  if (m_noticeSink) {
    m_noticeSink(QString::fromStdString(text));
  } else {
    commonPrint().log("notice: " + text);
  }
}

void AppBridge::showDialog(const MessageDialog& dialog, std::function<void(std::optional<bool>)> done) {
  openDialog(QString::fromStdString(dialog.title), QString::fromStdString(dialog.message), dialog.cancelable,
             QString::fromStdString(dialog.confirmText), QString::fromStdString(dialog.cancelText), std::move(done));
}

}  // namespace lunvo::app::ui
