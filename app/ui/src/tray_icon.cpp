/*
 * Keeps the notification-area icon and its menu in step with the last tray state. The first update
 * creates the icon, each update refills the menu, and refresh refills it from the stored state.
 * The object is also the TrayActions that the menu items call, and it passes most of them to the
 * controller. That controller is set after construction; until then those calls do nothing, while
 * showing the window and copying the environment text work without it.
 */
#include "tray_icon.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "account_session.h"
#include "controller/app_controller.h"
#include "main_window.h"
#include "render_control.h"

namespace lunvo::app::ui {

TrayIcon::TrayIcon(MainWindow& window, RenderControl& render, const AccountSession& account, TrayText text,
                   QObject* parent)
    : QObject(parent), m_window(window), m_render(render), m_account(account), m_text(std::move(text)) {}

TrayIcon::~TrayIcon() { destroy(); }

void TrayIcon::update(const TrayState& state) {
  m_state = state;
  // Also true after destroy, since the QPointer turns null when the icon is deleted; the next
  // update then makes a new one.
  if (!m_icon) {
    m_icon = new QSystemTrayIcon(this);
    m_icon->setIcon(QIcon(QStringLiteral(":/lunvo/icons/app.svg")));
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // The right button opens the menu by itself, without raising the application.
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) { showWindow(); }
    });
  }
  m_icon->setToolTip(QString::fromUtf8(kTrayToolTip));
  fillMenu(state);
  if (!m_icon->isVisible()) { m_icon->show(); }
}

void TrayIcon::refresh() {
  if (m_state && m_icon) { fillMenu(*m_state); }
}

// Refills the one QMenu instead of replacing it, so the icon's pointer to it stays valid. Clearing
// deletes the old actions, which the menu owns, along with their connections.
void TrayIcon::fillMenu(const TrayState& state) {
  if (!m_menu) { m_menu = std::make_unique<QMenu>(); }
  m_menu->clear();
  // Taken by non-const reference so that each item's action can be moved into its connection
  // further down.
  for (TrayMenuItem& item : buildTrayMenu(state, m_account.signedIn(), *this, m_text)) {
    if (item.kind == TrayMenuItem::Kind::separator) {
      m_menu->addSeparator();
      continue;
    }
    QAction* action = m_menu->addAction(QString::fromStdString(item.label));
    action->setObjectName(QString::fromStdString(item.id));
    action->setEnabled(item.enabled);
    if (item.kind == TrayMenuItem::Kind::check) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    // Queued: an action may rebuild this very menu.
    connect(action, &QAction::triggered, this, [this, fn = std::move(item.action)] {
      // The queued call carries its own copy of fn, so it survives the deletion of the action that
      // started it. With this as the context, Qt drops the call if the tray icon object goes
      // first.
      QMetaObject::invokeMethod(this, [this, fn] {
        if (fn) { fn(); }
        m_render.active();
        // The check mark Qt toggled on its own is put back to what the state says.
        if (m_controller) { m_controller->updateTray(); }
      }, Qt::QueuedConnection);
    });
  }
  // The icon does not take ownership of the menu, which stays with m_menu.
  if (m_icon && m_icon->contextMenu() != m_menu.get()) { m_icon->setContextMenu(m_menu.get()); }
}

// The icon goes before the menu it points to. m_state is kept, but refresh does nothing until
// update has made a new icon.
void TrayIcon::destroy() {
  if (m_icon) {
    m_icon->hide();
    delete m_icon;
  }
  m_menu.reset();
}

void TrayIcon::showWindow() { m_window.show(); }

void TrayIcon::updateStart() {
  if (m_controller) { m_controller->updateStart(); }
}

void TrayIcon::changeMode(Mode mode) {
  if (m_controller) { m_controller->changeMode(mode); }
}

void TrayIcon::updateTun() {
  if (m_controller) { m_controller->updateTun(); }
}

void TrayIcon::updateSystemProxy() {
  if (m_controller) { m_controller->updateSystemProxy(); }
}

void TrayIcon::updateAutoLaunch() {
  if (m_controller) { m_controller->updateAutoLaunch(); }
}

void TrayIcon::copyEnv(std::int64_t port) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(copyEnvText(port)));
}

void TrayIcon::exit() {
  if (m_controller) { m_controller->handleExit(); }
}

}  // namespace lunvo::app::ui
