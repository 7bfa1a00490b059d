/*
 * Presents application state to the dashboard and home views and passes their actions back to the
 * controller and the user state. Apart from the start button's model, neither object keeps state
 * of its own: getters read the shared context when called, and provider signals merely tell the
 * view to read again. Those connections are made once, in the constructors, so the context must be
 * filled before the view creates these objects; parts still absent then are never connected later.
 */
#include "home_screens.h"

#include <QDateTime>

#include "account/user_state.h"
#include "controller/app_controller.h"
#include "account/config_service.h"
#include "home/service_link.h"
#include "home/subscription_card.h"
#include "screen_context.h"
#include "state/holders.h"
#include "state/selectors.h"

namespace lunvo::app::ui {

namespace {
double nowSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// There is no default case, so a compiler can warn about an unhandled tone; primary leaves the
// switch and shares the final return.
QString toneName(home::Tone t) {
  switch (t) {
    case home::Tone::error: return QStringLiteral("error");
    case home::Tone::orange: return QStringLiteral("warning");
    case home::Tone::primary: break;
  }
  return QStringLiteral("primary");
}
}  // namespace

DashboardScreen::DashboardScreen(QObject* parent) : QObject(parent) {
  ScreenContext& c = screenContext();
  if (c.holders && c.selectors && c.controller) {
    account::UserState* user = c.userState;
    // Without a user state the subscription counts as valid, so its absence does not hold back the
    // button.
    m_startButton = std::make_unique<StartButtonModel>(
        *c.holders, *c.selectors, *c.controller, systemTimers(),
        [user] { return user ? user->subscriptionValid() : true; });
    connect(&c.holders->trafficsProvider, &HolderBase::changed, this, &DashboardScreen::trafficChanged);
    connect(&c.holders->patchTarvoConfigProvider, &HolderBase::changed, this, &DashboardScreen::modeChanged);
  }
  if (c.userState) {
    // Stays null when holders, selectors or controller were absent above, which is why the lambda
    // tests it before use.
    StartButtonModel* button = m_startButton.get();
    connect(c.userState, &account::UserState::combinedChanged, this, &DashboardScreen::cardChanged);
    connect(c.userState, &account::UserState::subscribeInfoChanged, this, [button] {
      if (button) { button->subscriptionChanged(); }
    });
  }
}

DashboardScreen::~DashboardScreen() = default;

QString DashboardScreen::cardState() const {
  account::UserState* user = screenContext().userState;
  if (!user) { return QStringLiteral("loading"); }
  auto combined = user->userSubscriptionStateProvider();
  switch (combined.state) {
    case account::AsyncState::loading: return QStringLiteral("loading");
    case account::AsyncState::error: return QStringLiteral("error");
    case account::AsyncState::data: break;
  }
  // One record is enough for "data": only when both are missing is the card "empty". That is why
  // card() must cope with a missing subscription.
  if (!combined.userInfo && !combined.subscribeInfo) { return QStringLiteral("empty"); }
  return QStringLiteral("data");
}

// Asks cardState() first, so the map is empty in every state but "data". With a user record but no
// subscription, the fields are computed from SubscribeInfo::empty(). A missing resetDay becomes an
// invalid QVariant, which QML sees as undefined and can tell apart from day 0.
QVariantMap DashboardScreen::card() const {
  account::UserState* user = screenContext().userState;
  if (!user || cardState() != QStringLiteral("data")) { return {}; }
  auto combined = user->userSubscriptionStateProvider();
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

// Shows the newest sample, the last in the list. The size check must come before size() - 1, which
// has no valid element on an empty list; a default Traffic supplies the text then.
QString DashboardScreen::upText() const {
  StateHolders* h = screenContext().holders;
  if (!h || h->trafficsProvider.value().size() == 0) { return QString::fromStdString(Traffic{}.up.show()); }
  const auto& list = h->trafficsProvider.value();
  return QString::fromStdString(list[list.size() - 1].up.show());
}

QString DashboardScreen::downText() const {
  StateHolders* h = screenContext().holders;
  if (!h || h->trafficsProvider.value().size() == 0) { return QString::fromStdString(Traffic{}.down.show()); }
  const auto& list = h->trafficsProvider.value();
  return QString::fromStdString(list[list.size() - 1].down.show());
}

QString DashboardScreen::mode() const {
  StateHolders* h = screenContext().holders;
  if (!h) { return QStringLiteral("rule"); }
  // Any mode other than global reads as "rule", and setMode() likewise turns any string other than
  // "global" into Mode::rule.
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

namespace {
// Catalogue key of a page's title. Profile needs its own case because its key, "my", differs from
// the label's name; labels without a case use their lowercased enum name.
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

// One signal serves all the properties, so a change in any of the three providers makes the view
// read the items, index, width class and label switch again.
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
    out.push_back(QVariantMap{{"label", QString::fromUtf8(name.data(), qsizetype(name.size()))},
                              {"icon", QString::fromStdString(item.icon)},
                              {"title", titleKey(item.label)}});
  }
  return out;
}

// The scan does not stop at a match, so with a duplicated label the last one wins: matches at 1
// and 3 give 3. No match gives 0, the first item.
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
  // With no items the index is 0 and the size 0, so the test fails and the fallback label is
  // returned.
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

// An index outside the current items is ignored, as the list may have changed since the view drew
// it. The welfare entry returns before toPage() in every case, so the selected page stays as it
// was.
void HomeScreen::select(int index) {
  ScreenContext& c = screenContext();
  if (!c.selectors || !c.controller) { return; }
  const auto& list = c.selectors->homeStateProvider.value().navigationItems;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) { return; }
  if (list[index].label == PageLabel::welfare) {
    const auto* config = c.remoteConfig ? &c.remoteConfig->cachedConfig() : nullptr;
    // Checks from the outside in: the service, its cached configuration, the address in it, and
    // that the address is not empty. If one fails, the tap does nothing.
    if (!config || !*config || !(*config)->haoUrl || (*config)->haoUrl->empty()) { return; }
    if (auto link = home::serviceLink(QString::fromStdString(*(*config)->haoUrl), "welfare")) {
      Q_EMIT linkConfirmationRequested(link->url, link->host);
    }
    return;
  }
  c.controller->toPage(index);
}

// Selects the first item with this label, through the same checks as select(); an unknown label
// does nothing.
void HomeScreen::selectLabel(const QString& label) {
  QVariantList list = items();
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].toMap().value("label").toString() == label) { return select(i); }
  }
}

void HomeScreen::toggleShowLabel() {
  StateHolders* h = screenContext().holders;
  if (!h) { return; }
  // Changes a copy of the whole settings value, so the other settings carry over untouched.
  h->appSettingProvider.updateState([](const AppSettingProps& p) {
    AppSettingProps next = p;
    next.showLabel = !p.showLabel;
    return next;
  });
}

}  // namespace lunvo::app::ui
