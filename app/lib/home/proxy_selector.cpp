#include "home/proxy_selector.h"

#include <algorithm>

#include "controller/app_controller.h"
#include "state/holders.h"
#include "state/selectors.h"
#include "views/delay_tests.h"

namespace lunvo::app::home {

namespace {
// The group the sheet opens on, kept across openings for the whole process.
std::string& sharedGroupToShowFirst() {
  static std::string name;
  return name;
}

const Group* findGroup(const std::vector<Group>& groups, const std::string& name) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  return it == groups.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> cardGroupName(const std::vector<std::string>& names) {
  if (names.empty()) { return std::nullopt; }
  for (const std::string& n : names) {
    if (n == "GLOBAL" || QString::fromStdString(n).toUpper().contains(QStringLiteral("GLOBAL"))) { return n; }
  }
  return names.front();
}

DelayTone delayTone(std::int64_t ms) {
  if (ms < 100) { return DelayTone::green; }
  if (ms < 200) { return DelayTone::orange; }
  return DelayTone::red;
}

ProxySelectorView proxySelectorView(const ProxySelectorInput& in) {
  ProxySelectorView v;
  v.hasGroups = !in.groupNames.empty();
  v.valid = v.hasGroups && in.subscription.isValid;
  const bool hasReason = in.subscription.message && !in.subscription.message->empty();
  if (v.valid) {
    v.valueText = in.selected && !in.selected->empty() ? *in.selected : std::string("无");
  } else if (v.hasGroups) {
    v.valueText = hasReason ? *in.subscription.message : std::string("invalidSubscription");
    v.valueIsKey = !hasReason;
  } else if (!in.subscription.isValid && hasReason) {
    v.valueText = *in.subscription.message;
  } else {
    v.valueText = "noNodesAvailable";
    v.valueIsKey = true;
  }
  if (v.valid && in.selected && !in.selected->empty() && in.groupExists && in.delay && *in.delay >= 1) {
    v.badge = *in.delay;
    v.tone = delayTone(*in.delay);
  }
  return v;
}

ProxySelectorModel::ProxySelectorModel(StateHolders& holders, Selectors& selectors, AppController& controller,
                                       views::ProxyActions& actions, StatusSource status, QObject* parent)
    : QObject(parent),
      m_holders(holders),
      m_selectors(selectors),
      m_controller(controller),
      m_actions(actions),
      m_status(std::move(status)) {
  auto rewatch = [this] {
    watchSelection();
    Q_EMIT changed();
  };
  connect(&m_selectors.groupNamesStateProvider, &HolderBase::changed, this, rewatch);
  connect(&m_holders.groupsProvider, &HolderBase::changed, this, rewatch);
  watchSelection();
}

ProxySelectorModel::~ProxySelectorModel() { *m_alive = false; }

// The selected-node and delay holders are per group and per node: follow the current ones.
void ProxySelectorModel::watchSelection() {
  std::optional<std::string> group = cardGroupName(m_selectors.groupNamesStateProvider.value().groupNames);
  disconnect(m_selectedWatch);
  disconnect(m_delayWatch);
  m_watched = group;
  if (!group) { return; }
  auto& selected = m_selectors.getSelectedProxyNameProvider(*group);
  m_selectedWatch = connect(&selected, &HolderBase::changed, this, [this] {
    watchSelection();
    Q_EMIT changed();
  });
  if (!selected.value()) { return; }
  const Group* g = findGroup(m_holders.groupsProvider.value(), *group);
  auto& delay = m_selectors.getDelayProvider({*selected.value(), g ? g->testUrl : std::nullopt});
  m_delayWatch = connect(&delay, &HolderBase::changed, this, &ProxySelectorModel::changed);
}

ProxySelectorView ProxySelectorModel::view() const {
  ProxySelectorInput in;
  in.groupNames = m_selectors.groupNamesStateProvider.value().groupNames;
  in.subscription = m_status ? m_status() : account::SubscriptionStatus{};
  if (std::optional<std::string> group = cardGroupName(in.groupNames)) {
    in.selected = m_selectors.getSelectedProxyNameProvider(*group).value();
    const Group* g = findGroup(m_holders.groupsProvider.value(), *group);
    in.groupExists = g != nullptr;
    if (g && in.selected) { in.delay = m_selectors.getDelayProvider({*in.selected, g->testUrl}).value(); }
  }
  return proxySelectorView(in);
}

QString ProxySelectorModel::badgeText() const {
  ProxySelectorView v = view();
  return v.badge ? QString::number(*v.badge) + QStringLiteral("ms") : QString();
}

QString ProxySelectorModel::badgeTone() const {
  switch (view().tone) {
    case DelayTone::orange: return QStringLiteral("orange");
    case DelayTone::red: return QStringLiteral("red");
    case DelayTone::green: break;
  }
  return QStringLiteral("green");
}

QString ProxySelectorModel::groupToShowFirst() const { return QString::fromStdString(sharedGroupToShowFirst()); }

void ProxySelectorModel::openSheet() {
  std::optional<std::string> current = m_controller.getCurrentGroupName();
  if (current && !current->empty()) { sharedGroupToShowFirst() = *current; }
  ++m_generation;
  m_message.reset();
  Q_EMIT sheetChanged();
}

void ProxySelectorModel::closeSheet() {
  ++m_generation;
  m_message.reset();
  Q_EMIT sheetChanged();
}

void ProxySelectorModel::setMessage(std::optional<Message> m) {
  m_message = std::move(m);
  Q_EMIT sheetChanged();
}

void ProxySelectorModel::updateSubscription() {
  setMessage(Message{MessageKind::progress, "updateNodeSubscription", ""});
  std::optional<std::string> id = m_holders.currentProfileIdProvider.value();
  if (!id) { return setMessage(Message{MessageKind::error, "noFoundSubscription", ""}); }
  std::optional<Profile> profile = m_selectors.currentProfileProvider.value();
  if (!profile || profile->id != *id || profile->url.empty()) {
    return setMessage(Message{MessageKind::error, "disableNodeSubscriptionUpdate", ""});
  }
  int generation = m_generation;
  std::weak_ptr<bool> alive = m_alive;
  m_controller.updateProfile(*profile, [this, alive, generation](Result<void> r) {
    if (alive.expired() || generation != m_generation) { return; }
    if (r) {
      setMessage(Message{MessageKind::success, "updateNodeSubscriptionSuccess", ""});
    } else {
      setMessage(Message{MessageKind::error, "updateNodeSubscriptionError", r.error()});
    }
  });
}

bool ProxySelectorModel::testDelays() {
  std::vector<Group> groups = m_actions.currentGroups();
  if (groups.empty()) { return false; }
  std::optional<std::string> current = m_controller.getCurrentGroupName();
  const Group* group = current ? findGroup(groups, *current) : nullptr;
  if (!group) { group = &groups.front(); }
  setMessage(Message{MessageKind::progress, "testingNodeLatency", ""});
  int generation = m_generation;
  std::weak_ptr<bool> alive = m_alive;
  views::delayTest(m_actions, group->all, group->testUrl, [this, alive, generation] {
    if (alive.expired() || generation != m_generation) { return; }
    setMessage(Message{MessageKind::success, "nodeTestCompleted", ""});
  });
  return true;
}

}  // namespace lunvo::app::home
