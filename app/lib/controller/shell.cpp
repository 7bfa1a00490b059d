// The shell's small operations: the log list and its export, the update check, incoming
// links, the home frame's page and the window and system facts the screens read.
#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QUrl>

#include "common/other.h"
#include "controller/app_controller.h"
#include "platform/log.h"

namespace lunvo::app {

// The id is known only once start returns, so the callback reads it from a shared cell that is
// filled right after. This needs start to return before the callback runs: otherwise the erase
// would look for 0 and the real id would be pushed afterwards and stay in the list.
void AppController::startOwnTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto id = std::make_shared<Timers::Id>(0);
  *id = m_timers.start(delay, [this, id, fn = std::move(fn)]() {
    // The id leaves the list before fn runs, so fn may itself start further timers without meeting
    // its own spent entry.
    std::erase(m_ownTimers, *id);
    fn();
  });
  m_ownTimers.push_back(*id);
}

void AppController::addLog(const Log& log) {
  // Into the shared storage without a notification: the logs page shows it with the next
  // change of the ring.
  FixedList<Log> ring = m_holders.logsProvider.value().copyWith();
  ring.add(log);
}

// The work crosses threads twice: the list is copied here, masked and joined on a pool thread, and
// handed back to the application object's thread for the picker. done gets false when there is no
// picker, otherwise whatever the picker answers.
void AppController::exportLogs(std::function<void(Result<bool>)> done) {
  std::vector<Log> logs = m_holders.logsProvider.value().list();
  std::string name = other::logFileName(m_timers.now());
  QObject* home = QCoreApplication::instance();
  auto save = guarded([this, name, done](QByteArray bytes) {
    if (!m_services.picker) {
      done(false);
      return;
    }
    m_services.picker->saveFile(name, bytes, done);
  });
  QThreadPool::globalInstance()->start([logs = std::move(logs), home, save]() mutable {
    // The export leaves the machine (support requests): the same masking as the session log.
    std::string joined;
    // The newline goes before each entry but the first, so two logs give "a\nb" with no trailing
    // newline and an empty list gives empty bytes.
    for (std::size_t i = 0; i < logs.size(); ++i) {
      if (i > 0) { joined += '\n'; }
      joined += logsanitize::apply(logs[i].toString());
    }
    QByteArray bytes(joined.data(), static_cast<qsizetype>(joined.size()));
    // The queued call makes save run in the event loop of the application object's thread; save
    // reads m_services and opens the picker, neither of which belongs on the pool thread.
    QMetaObject::invokeMethod(home, [save, bytes]() mutable { save(bytes); }, Qt::QueuedConnection);
  });
}

// done is reported even when the check is switched off or there is no update service. The result
// is handled with handleError false, so a background check that finds nothing stays silent.
void AppController::autoCheckUpdate(Done done) {
  if (!m_holders.appSettingProvider.value().autoCheckUpdate || !m_services.updates) {
    reportDone(done);
    return;
  }
  m_services.updates->checkForUpdate(guarded([this, done](std::optional<Json> data) {
    checkUpdateResultHandle(data, false, done);
  }));
}

// No data means there is no newer version. handleError only decides whether that case and a
// malformed manifest show a dialog; done is reported on every path, for an offer only after the
// user has answered.
void AppController::checkUpdateResultHandle(const std::optional<Json>& data, bool handleError, Done done) {
  if (!data) {
    if (handleError) { showMessage({.title = text("checkUpdate"), .message = text("checkUpdateError")}); }
    reportDone(done);
    return;
  }
  struct Offer {
    std::string content;
    std::optional<std::string> url;
  };
  // A manifest that is not an object, such as an array, comes out of the guard as offer.error()
  // and ends in the branch below.
  auto offer = json::guard([&]() {
    const Json& m = json::requireObject(*data, "update");
    // A value that is not a string is shown as its JSON text, so a tag_name of 2 reads "2"; only a
    // member that is not found falls back to the default.
    auto textOf = [&](std::string_view key) -> std::optional<std::string> {
      const Json* v = json::member(m, key);
      if (!v) { return std::nullopt; }
      return v->is_string() ? v->get<std::string>() : v->dump();
    };
    std::string title = textOf("tag_name").value_or("新版本");
    std::string body = textOf("body").value_or("有新版本可用");
    std::vector<std::string> notes = other::parseReleaseBody(body);
    // A body in which the parser finds no notes is shown whole, as a single bullet.
    if (notes.empty()) { notes = {body}; }
    std::string content = title + " (" + "Windows" + ") " + "\n" + "\n";
    for (const auto& n : notes) { content += "- " + n + " " + "\n"; }
    return Offer{content, textOf("download_url")};
  });
  if (!offer) {
    if (handleError) { showMessage({.title = text("checkUpdate"), .message = "处理更新信息失败: " + offer.error()}); }
    reportDone(done);
    return;
  }
  // The url is copied into the callback because offer is a local and the answer may come after
  // this method has returned.
  showMessage({.title = text("discoverNewVersion"), .message = offer->content, .confirmText = text("goDownload")},
              [this, url = offer->url, done](bool confirmed) {
                if (!confirmed) {
                  reportDone(done);
                  return;
                }
                if (!url || url->empty()) {
                  showNotifier("更新接口未提供Windows平台的下载链接", std::chrono::seconds(3));
                  reportDone(done);
                  return;
                }
                // The manifest comes from the network: only an https address is handed to the
                // system's opener, never a file, a script or a plain-http download.
                QUrl parsed(QString::fromStdString(*url), QUrl::StrictMode);
                bool opened = parsed.isValid() && parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty() &&
                              m_services.links && m_services.links->canOpen(*url) && m_services.links->open(*url);
                if (!opened) { showNotifier(text("unableToOpenLink"), std::chrono::seconds(3)); }
                reportDone(done);
              });
}

void AppController::initLink() {
  if (!m_services.links) { return; }
  m_services.links->listen(guarded([this](const std::string& url) {
    DialogRequest request{.title = text("add") + text("profile"),
                          .message = text("doYouWantToPass") + " " + url + " " + text("create") + text("profile")};
    // url is captured by value, since the reference belongs to the listener's caller and need not
    // outlive the call.
    showMessage(request, [this, url](bool confirmed) {
      if (confirmed) { addProfileFormURL(url); }
    });
  }));
}

// The index is looked up on each call because it depends on the current navigation items; without
// a profiles item nothing happens.
void AppController::toProfiles() {
  const auto& items = m_selectors.currentNavigationsStateProvider.value().value;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].label == PageLabel::profiles) {
      toPage(static_cast<int>(i));
      return;
    }
  }
}

void AppController::toPage(int index, bool hasAnimate) {
  const auto& items = m_selectors.currentNavigationsStateProvider.value().value;
  if (index < 0 || static_cast<std::size_t>(index) >= items.size()) { return; }
  // The label is set before the navigator is consulted, so the state follows the request even when
  // no page view is attached.
  m_holders.currentPageLabelProvider.set(items[static_cast<std::size_t>(index)].label);
  PageNavigator* nav = m_services.navigator;
  if (!nav || !nav->hasPageController()) { return; }
  // The setting animates only in the mobile view; hasAnimate forces the animation whatever the
  // setting or the width.
  bool animate = (m_holders.appSettingProvider.value().isAnimateToPage && m_holders.viewWidthProvider.isMobileView()) ||
                 hasAnimate;
  if (animate) {
    nav->animateToPage(index, std::chrono::milliseconds(300));
  } else {
    nav->jumpToPage(index);
  }
}

// The old address is cleared at once and the new one is looked up 300 ms later. Calls do not
// cancel each other: calls at 0 and 100 ms look up at 300 and 400 ms.
void AppController::updateLocalIp() {
  m_holders.localIpProvider.set(std::optional<std::string>{});
  startOwnTimer(std::chrono::milliseconds(300), [this]() {
    std::string ip = m_services.localIpAddress ? m_services.localIpAddress() : other::getLocalIpAddress();
    m_holders.localIpProvider.set(std::optional<std::string>(ip));
  });
}

void AppController::updateSystemColorSchemes(const ColorSchemes& schemes) { m_holders.appSchemesProvider.set(schemes); }

void AppController::updateBrightness(std::optional<Brightness> brightness) {
  m_holders.appBrightnessProvider.set(brightness);
}

void AppController::updateViewWidth(double width) {
  // The layout reports its width while it builds, when holders must not change: after the frame.
  startOwnTimer(std::chrono::milliseconds(0), [this, width]() { m_holders.viewWidthProvider.set(width); });
}

}  // namespace lunvo::app
