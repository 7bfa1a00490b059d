/*
 * Turns the application's shared state into the strings, maps and signals that the dashboard, the
 * navigation frame and the campus switch show. The screens connect to the holders once, when they
 * are made, but look services up in screenContext() again on each call; where a service is null
 * they answer with a fallback or do nothing. User actions go to the controller or the account
 * client, and their effects come back through the holders' change signals. Answers that arrive
 * later hold a weak_ptr to m_alive and test it before touching the screen. Links are not opened
 * here: they leave as linkConfirmationRequested.
 */
#include "home_screens.h"

#include <QDateTime>
#include <QTextDocument>

#include "account/api_service.h"
#include "bridge/request.h"
#include "platform/log.h"
#include "views/proxy_actions.h"

#include "account/user_state.h"
#include "controller/app_controller.h"
#include "account/config_service.h"
#include "home/campus_mode.h"
#include "home/service_link.h"
#include "home/subscription_card.h"
#include "screen_context.h"
#include "state/holders.h"
#include "account_screens.h"
#include "state/selectors.h"
#include "views/subscription_import.h"

namespace lunvo::app::ui {

namespace {
// Seconds since the epoch with the milliseconds kept as a fraction: 1500 ms gives 1.5.
double nowSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The names are the ones the views receive in card(), where orange is called "warning". A value
// outside the enumeration falls through to "primary".
QString toneName(home::Tone t) {
  switch (t) {
    case home::Tone::error: return QStringLiteral("error");
    case home::Tone::orange: return QStringLiteral("warning");
    case home::Tone::primary: break;
  }
  return QStringLiteral("primary");
}

// The banner list is the process's: once loaded, every later dashboard reuses it.
std::vector<account::Carousel>& sharedBanners() {
  static std::vector<account::Carousel> list;
  return list;
}

// The last remote configuration, read once when there is none.
void withRemoteConfig(account::ConfigService* service, std::function<void(Result<account::RemoteConfig>)> done) {
  // done is called exactly once on this path and before the function returns, as it also is for a
  // cached configuration. Only a fetch can answer later, so callers must be ready for both.
  if (!service) { return done(std::unexpected(std::string("no remote configuration service"))); }
  if (const auto& cached = service->cachedConfig()) { return done(*cached); }
  service->fetchConfig([done](std::expected<account::RemoteConfig, account::ConfigError> r) {
    if (r) { return done(std::move(*r)); }
    done(std::unexpected(r.error().toString()));
  });
}
}  // namespace

// Builds only the models whose services are present, so each of m_startButton, m_proxySelector and
// m_networkDetection can stay null. The connections are made here and nowhere else: a holder that
// appears in the context after this point would not be followed.
DashboardScreen::DashboardScreen(QObject* parent) : QObject(parent) {
  ScreenContext& c = screenContext();
  if (c.holders && c.selectors && c.controller) {
    account::UserState* user = c.userState;
    m_startButton = std::make_unique<StartButtonModel>(
        *c.holders, *c.selectors, *c.controller, systemTimers(),
        [user] { return user ? user->subscriptionValid() : true; });
    // Without a user state the subscription counts as valid, so the start button is not held back
    // by an account that does not exist.
    connect(&c.holders->trafficsProvider, &HolderBase::changed, this, &DashboardScreen::trafficChanged);
    connect(&c.holders->patchTarvoConfigProvider, &HolderBase::changed, this, &DashboardScreen::modeChanged);
    if (c.core && c.global) {
      // The actions come first because the selector is built on a reference to them; m_actions
      // must live as long as m_proxySelector does.
      m_actions = std::make_unique<views::ControllerProxyActions>(*c.controller, *c.core, *c.global);
      m_proxySelector = std::make_unique<home::ProxySelectorModel>(
          *c.holders, *c.selectors, *c.controller, *m_actions, [user = c.userState] {
            return user ? user->subscriptionStatusProvider() : account::SubscriptionStatus{};
          });
    }
    if (c.request) {
      Request* request = c.request;
      m_networkDetection = std::make_unique<home::NetworkDetection>(
          *c.holders, systemTimers(),
          [request](std::shared_ptr<CancelToken> token, home::NetworkDetection::Done done) {
            request->checkIp(std::move(token), std::move(done));
          },
          home::networkDetectionStore());
    }
  }
  // Both sources look the service up when the check runs, not now, so the notices work with
  // whatever the context holds at that time. A missing service is reported as an error through
  // done instead of leaving the check without an answer.
  m_notices = std::make_unique<home::NoticeCheck>(
      [](auto done) { withRemoteConfig(screenContext().remoteConfig, std::move(done)); },
      [](std::function<void(Result<Json>)> done) {
        account::ApiService* api = screenContext().api;
        if (!api) { return done(std::unexpected(std::string("no account service"))); }
        api->fetchNotices(std::move(done));
      },
      [](const std::string& line) { commonPrint().log(line); });
  if (c.userState) {
    // The raw pointers are taken after the models above were built and captured by value. A model
    // that was not built is null here, which the lambdas test on each change.
    StartButtonModel* button = m_startButton.get();
    connect(c.userState, &account::UserState::combinedChanged, this, &DashboardScreen::cardChanged);
    home::ProxySelectorModel* selector = m_proxySelector.get();
    connect(c.userState, &account::UserState::subscribeInfoChanged, this, [selector] {
      if (selector) { selector->subscriptionChanged(); }
    });
    connect(c.userState, &account::UserState::subscribeInfoChanged, this, [button] {
      if (button) { button->subscriptionChanged(); }
    });
  }
}

// The callbacks hold weak references to m_alive. Once the member is destroyed with the screen they
// find it expired and leave the screen alone.
DashboardScreen::~DashboardScreen() { *m_alive = false; }

// Chooses which form of the card is drawn. A missing user state looks like "loading", not like an
// error. "empty" needs both halves to be absent: with the user loaded but no subscription, the
// state is still "data".
QString DashboardScreen::cardState() const {
  account::UserState* user = screenContext().userState;
  if (!user) { return QStringLiteral("loading"); }
  auto combined = user->userSubscriptionStateProvider();
  switch (combined.state) {
    case account::AsyncState::loading: return QStringLiteral("loading");
    case account::AsyncState::error: return QStringLiteral("error");
    case account::AsyncState::data: break;
  }
  if (!combined.userInfo && !combined.subscribeInfo) { return QStringLiteral("empty"); }
  return QStringLiteral("data");
}

QVariantMap DashboardScreen::card() const {
  account::UserState* user = screenContext().userState;
  // The card has values only in the "data" state; in the others the views get an empty map and
  // must go by cardState().
  if (!user || cardState() != QStringLiteral("data")) { return {}; }
  auto combined = user->userSubscriptionStateProvider();
  // The "data" state can come with a user and no subscription, so an empty subscription stands in
  // for the missing one. The current time is passed in, which makes the result depend on when
  // card() is read.
  home::SubscriptionCardView v =
      home::subscriptionCardView(combined.subscribeInfo.value_or(account::SubscribeInfo::empty()), nowSeconds());
  return {
      {"planName", QString::fromStdString(v.planName)},
      {"expiryText", QString::fromStdString(v.expiryText)},
      {"expiryIsKey", v.expiryIsKey},
      {"expiryAlert", v.expiryAlert},
      {"resetDay", v.resetDay ? QVariant(qint64(*v.resetDay)) : QVariant()},
      {"usedText", QString::fromStdString(v.usedText)},
      {"totalText", QString::fromStdString(v.totalText)},
      {"ratio", v.ratio},
      {"usageTone", toneName(v.usageTone)},
      {"actionIcon", QString::fromStdString(v.actionIcon)},
      {"actionLabelKey", QString::fromStdString(v.actionLabelKey)},
      {"actionAlert", v.actionAlert},
      {"action", static_cast<int>(v.action)},
  };
}

QString DashboardScreen::upText() const {
  StateHolders* h = screenContext().holders;
  // The empty list is caught first because size() - 1 below needs at least one entry. A default
  // Traffic then gives the text, so it has the same format as a real value.
  if (!h || h->trafficsProvider.value().size() == 0) { return QString::fromStdString(Traffic{}.up.show()); }
  const auto& list = h->trafficsProvider.value();
  return QString::fromStdString(list[list.size() - 1].up.show());
}

QString DashboardScreen::downText() const {
  StateHolders* h = screenContext().holders;
  if (!h || h->trafficsProvider.value().size() == 0) { return QString::fromStdString(Traffic{}.down.show()); }
  const auto& list = h->trafficsProvider.value();
  // The last entry of the list is the one shown: with three samples, that is index 2.
  return QString::fromStdString(list[list.size() - 1].down.show());
}

QString DashboardScreen::mode() const {
  StateHolders* h = screenContext().holders;
  if (!h) { return QStringLiteral("rule"); }
  // The page knows two modes only, so each value other than global reads as "rule"; setMode treats
  // unknown names the same way.
  return h->patchTarvoConfigProvider.value().mode == Mode::global ? QStringLiteral("global") : QStringLiteral("rule");
}

void DashboardScreen::setMode(const QString& mode) {
  AppController* controller = screenContext().controller;
  if (!controller) { return; }
  controller->changeMode(mode == QStringLiteral("global") ? Mode::global : Mode::rule);
}

void DashboardScreen::retry() {
  if (account::UserState* user = screenContext().userState) { user->refresh(); }
}

QVariantList DashboardScreen::banners() const {
  QVariantList out;
  for (const auto& b : sharedBanners()) {
    out.push_back(QVariantMap{{"image", QString::fromStdString(b.carouselImages)},
                              {"link", QString::fromStdString(b.carouselAddress)}});
  }
  return out;
}

// Runs when the dashboard is shown, and may run many times for one screen. Notices and banners are
// asked for with or without a session. The refreshes and the automatic import come after the
// sign-in test, as they concern a signed-in account.
void DashboardScreen::shown() {
  ScreenContext& c = screenContext();
  std::weak_ptr<bool> alive = m_alive;
  m_notices->run([this, alive](home::NoticePopup p) {
    if (alive.expired()) { return; }
    // An untitled notice is sent with an empty title, whatever its title field holds.
    Q_EMIT noticeRequested(p.untitled ? QString() : QString::fromStdString(p.title), QString::fromStdString(p.content));
  });
  if (sharedBanners().empty()) {
    withRemoteConfig(c.remoteConfig, [this, alive](Result<account::RemoteConfig> r) {
      if (!r) {
        commonPrint().log("加载轮播图数据失败: " + r.error());
        return;
      }
      // Only the banners that can show; an empty list is asked again next time.
      sharedBanners() = home::validBanners(r->carousel);
      if (!alive.expired()) { Q_EMIT bannersChanged(); }
    });
  }
  if (!c.api || !c.api->signedIn()) { return; }
  if (c.userState) { c.userState->refresh(); }
  if (c.controller) {
    c.controller->updateGroupsDebounce();
    c.controller->updateProviders();
  }
  // Created on the first signed-in showing and then kept, so later showings work with the same
  // import object and the state it holds.
  if (!m_autoImport) { m_autoImport = std::make_unique<views::SubscriptionImport>(subscriptionImportDeps()); }
  m_autoImport->autoImportConfig();
}

void DashboardScreen::openBanner(const QString& link) {
  // The gate sees each tap before the link is examined, so a tap it refuses ends here even if the
  // link is good. The steady clock is used because changes to the system time do not move it.
  if (!m_tapGate.accept(std::chrono::steady_clock::now())) { return; }
  // serviceLink decides whether the link may be offered; without a result the tap has no effect.
  // The host goes along with the address so that the confirmation can show it.
  if (auto l = home::serviceLink(link, "banner")) { Q_EMIT linkConfirmationRequested(l->url, l->host); }
}

void DashboardScreen::openNoticeLink(const QString& link) {
  if (link.isEmpty()) { return; }
  if (auto l = home::serviceLink(link, "notice")) { Q_EMIT linkConfirmationRequested(l->url, l->host); }
}

// Brings a notice to one HTML form, whether it was written in HTML or Markdown. HTML content is
// kept as it is behind the style block. Markdown is converted by QTextDocument and reduced to its
// body, so that both take their look from the same style and colours.
QString DashboardScreen::noticeHtml(const QString& content, const QString& primary, const QString& text) const {
  const QString style =
      QStringLiteral("<style>body{font-size:14px;color:%2;margin:0;padding:0}a{color:%1;text-decoration:underline}"
                     "h1{font-size:20px;font-weight:bold;margin-top:16px;margin-bottom:8px}"
                     "h2{font-size:18px;font-weight:bold;margin-top:16px;margin-bottom:8px}"
                     "h3{font-size:16px;font-weight:bold;margin-top:16px;margin-bottom:8px}"
                     "p{margin-bottom:8px}li{margin-bottom:4px}ul{margin-left:20px;margin-bottom:16px}"
                     "ol{margin-left:20px;margin-bottom:16px}</style>")
          .arg(primary, text);
  if (home::isHtmlContent(content.toStdString())) { return style + content; }
  QTextDocument doc;
  doc.setMarkdown(content);
  // The document's own HTML carries its fonts and colours inline; its body is what shows.
  QString html = doc.toHtml();
  const qsizetype open = html.indexOf(QStringLiteral("<body"));
  // The search for '>' starts at the body tag because the tag may carry attributes. Without a body
  // tag start stays -1 and the whole document is kept.
  const qsizetype start = open < 0 ? -1 : html.indexOf(QLatin1Char('>'), open);
  const qsizetype end = html.lastIndexOf(QStringLiteral("</body>"));
  // For <body style="x">Hi</body>, start is 15 (the '>') and end is 18, so mid(16, 2) leaves "Hi".
  if (start >= 0 && end > start) { html = html.mid(start + 1, end - start - 1); }
  // Its links carry the document's own blue; they take the primary colour as in HTML.
  html.replace(QStringLiteral("color:#0000ff;"), QStringLiteral("color:%1;").arg(primary));
  return style + html;
}

void DashboardScreen::checkIn() {
  ScreenContext& c = screenContext();
  if (!c.api || !c.api->signedIn()) {
    Q_EMIT notify(QStringLiteral("请先登录"));
    return;
  }
  std::weak_ptr<bool> alive = m_alive;
  c.api->checkIn([this, alive](Result<std::string> r) {
    // A successful check-in refreshes the user's data even if the dashboard has been closed
    // meanwhile. That is why the user state is looked up again here and the test of the screen
    // comes after it.
    if (account::UserState* user = screenContext().userState; r && user) { user->refresh(); }
    if (alive.expired()) { return; }
    // On success the text is the service's own answer, on failure the error; both go out through
    // the same signal.
    Q_EMIT notify(QString::fromStdString(r ? *r : r.error()));
  });
}

// Gives the result of home::bannerFit as a name the views can compare, with "cover" for the
// remaining case.
QString DashboardScreen::bannerFit(qreal imageWidth, qreal imageHeight, qreal boxWidth, qreal boxHeight) const {
  switch (home::bannerFit(imageWidth, imageHeight, boxWidth, boxHeight)) {
    case home::BannerFit::fitWidth: return QStringLiteral("fitWidth");
    case home::BannerFit::contain: return QStringLiteral("contain");
    case home::BannerFit::fitHeight: return QStringLiteral("fitHeight");
    case home::BannerFit::cover: break;
  }
  return QStringLiteral("cover");
}

namespace {
// Most labels use their lower-cased enumerator name; profile is the exception here, with "my". The
// name is passed with its length, so it need not end in a null character.
QString titleKey(PageLabel label) {
  switch (label) {
    case PageLabel::plans: return QStringLiteral("plans");
    case PageLabel::profile: return QStringLiteral("my");
    case PageLabel::welfare: return QStringLiteral("welfare");
    default: break;
  }
  return QString::fromUtf8(enumName(label).data(), qsizetype(enumName(label).size())).toLower();
}
}  // namespace

// One changed signal covers the items, the current page, the width and the label switch, so a
// change in any of the three holders makes the views read all of them again.
HomeScreen::HomeScreen(QObject* parent) : QObject(parent) {
  ScreenContext& c = screenContext();
  if (c.selectors && c.holders) {
    connect(&c.selectors->homeStateProvider, &HolderBase::changed, this, &HomeScreen::changed);
    connect(&c.holders->viewWidthProvider, &HolderBase::changed, this, &HomeScreen::changed);
    connect(&c.holders->appSettingProvider, &HolderBase::changed, this, &HomeScreen::changed);
  }
}

QVariantList HomeScreen::items() const {
  QVariantList out;
  Selectors* s = screenContext().selectors;
  if (!s) { return out; }
  for (const NavigationItem& item : s->homeStateProvider.value().navigationItems) {
    const auto name = enumName(item.label);
    // "label" is the enumerator's name, the identity that currentLabel() returns and selectLabel()
    // compares with; "title" is the key for the shown text. The two can differ, so they must not
    // be exchanged.
    out.push_back(QVariantMap{{"label", QString::fromUtf8(name.data(), qsizetype(name.size()))},
                              {"icon", QString::fromStdString(item.icon)},
                              {"title", titleKey(item.label)}});
  }
  return out;
}

// The position of the current page in the visible items. If the page is not among them the answer
// is 0, so the first item appears selected.
int HomeScreen::currentIndex() const {
  Selectors* s = screenContext().selectors;
  if (!s) { return 0; }
  const HomeState& home = s->homeStateProvider.value();
  int found = 0;
  for (std::size_t i = 0; i < home.navigationItems.size(); ++i) {
    if (home.navigationItems[i].label == home.pageLabel) { found = static_cast<int>(i); }
  }
  return found;
}

QString HomeScreen::currentLabel() const {
  QVariantList list = items();
  int i = currentIndex();
  // An empty list has index 0 too, so the bound is checked and "dashboard" stands in.
  return i < list.size() ? list[i].toMap().value("label").toString() : QStringLiteral("dashboard");
}

bool HomeScreen::mobile() const {
  StateHolders* h = screenContext().holders;
  return h && h->viewWidthProvider.isMobileView();
}

bool HomeScreen::showLabel() const {
  StateHolders* h = screenContext().holders;
  return h && h->appSettingProvider.value().showLabel;
}

void HomeScreen::select(int index) {
  ScreenContext& c = screenContext();
  if (!c.selectors || !c.controller) { return; }
  const auto& list = c.selectors->homeStateProvider.value().navigationItems;
  // The index comes from the view and is checked against the present list, which may have changed
  // since the view drew its items.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) { return; }
  // The welfare entry is a link and not a page: it asks for confirmation and returns, so the
  // current page does not change.
  if (list[index].label == PageLabel::welfare) {
    const auto* config = c.remoteConfig ? &c.remoteConfig->cachedConfig() : nullptr;
    // The tests go from the outside in: no service, no configuration loaded yet, no address in it,
    // an empty address. Each ends the selection silently. Only the cached configuration is read,
    // so this never starts a fetch.
    if (!config || !*config || !(*config)->haoUrl || (*config)->haoUrl->empty()) { return; }
    if (auto link = home::serviceLink(QString::fromStdString(*(*config)->haoUrl), "welfare")) {
      Q_EMIT linkConfirmationRequested(link->url, link->host);
    }
    return;
  }
  c.controller->toPage(index);
}

// Looks the label up among the visible items and goes through select(), so its checks and the
// welfare case hold here too. A label that is not shown does nothing.
void HomeScreen::selectLabel(const QString& label) {
  QVariantList list = items();
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].toMap().value("label").toString() == label) { return select(i); }
  }
}

void HomeScreen::toggleShowLabel() {
  StateHolders* h = screenContext().holders;
  if (!h) { return; }
  h->appSettingProvider.updateState([](const AppSettingProps& p) {
    // The holder's value is const here, so a copy with the one field flipped is returned as the
    // new state and the other settings stay as they were.
    AppSettingProps next = p;
    next.showLabel = !p.showLabel;
    return next;
  });
}

CampusScreen::CampusScreen(QObject* parent) : QObject(parent) {
  ScreenContext& c = screenContext();
  if (c.holders) {
    // These are the two values on() is computed from, so a change made to either of them elsewhere
    // also updates the switch.
    connect(&c.holders->patchTarvoConfigProvider, &HolderBase::changed, this, &CampusScreen::changed);
    connect(&c.holders->overrideDnsProvider, &HolderBase::changed, this, &CampusScreen::changed);
  }
}

CampusScreen::~CampusScreen() { *m_alive = false; }

bool CampusScreen::on() const {
  StateHolders* h = screenContext().holders;
  return h && home::campusModeOn({h->patchTarvoConfigProvider.value(), h->overrideDnsProvider.value()});
}

void CampusScreen::toggle(bool on) {
  ScreenContext& c = screenContext();
  // m_busy keeps a second operation from starting while one is under way; a tap in that time is
  // dropped, not queued.
  if (!c.holders || !c.selectors || !c.controller || !c.preferences || m_busy) { return; }
  // The operation outlives the row: it runs to its end, and only its texts need the row.
  auto mode = std::make_shared<home::CampusMode>(
      *c.holders, *c.selectors, *c.controller, *c.preferences,
      [](std::function<void(Result<std::vector<std::string>>)> done) {
        account::ConfigService* service = screenContext().remoteConfig;
        if (!service) { return done(std::unexpected(std::string("no remote configuration service"))); }
        // Fetches directly without looking at the cached configuration, unlike withRemoteConfig,
        // so the hosts come from this request. A failure is passed on as text.
        service->fetchConfig([done](std::expected<account::RemoteConfig, account::ConfigError> r) {
          if (!r) { return done(std::unexpected(r.error().toString())); }
          done(r->campusHosts);
        });
      });
  std::weak_ptr<bool> alive = m_alive;
  home::CampusMode::Ui ui{
      .progress = [this, alive](const std::string& key) {
        if (!alive.expired()) { Q_EMIT progress(QString::fromStdString(key)); }
      },
      .closeProgress = [this, alive] {
        if (!alive.expired()) { Q_EMIT closeProgress(); }
      },
      .message = [this, alive](bool ok, const std::string& text) {
        if (alive.expired()) { return; }
        // The text is split at the first ": " into a heading and its detail: "Failed: no network"
        // gives "Failed" and "no network". Without a separator the whole text is the heading and
        // the detail is empty; later separators stay in the detail.
        const auto colon = text.find(": ");
        Q_EMIT message(ok, QString::fromStdString(text.substr(0, colon)),
                       colon == std::string::npos ? QString() : QString::fromStdString(text.substr(colon + 2)));
      },
  };
  // Set before the operation starts: if it finished inside toggle(), setting the flag afterwards
  // would leave the switch busy for good.
  m_busy = true;
  Q_EMIT busyChanged();
  // The completion callback holds mode as well, which keeps the operation's object alive after
  // this function has returned. The switch is announced as changed whatever the outcome, so the
  // view reads on() again instead of trusting the position that was asked for.
  mode->toggle(on, std::move(ui), [this, alive, mode] {
    if (alive.expired()) { return; }
    m_busy = false;
    Q_EMIT busyChanged();
    Q_EMIT changed();
  });
}

}  // namespace lunvo::app::ui
