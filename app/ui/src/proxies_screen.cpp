/*
 * Builds the models the proxies view binds to and feeds the locked nodes from the account. The
 * constructor needs a filled context to make the actions and group tabs; proxies() then adds node
 * models on demand, and testCurrentGroup() goes through it to start a delay test. The locked nodes
 * depend on none of these, only on the shared AccountNodes, so they can still be made on a screen
 * without groups.
 */
#include "proxies_screen.h"

#include <QPointer>
#include <QTimer>

#include "account/api_service.h"
#include "account/user_state.h"
#include "common/timers.h"
#include "screen_context.h"
#include "views/proxy_actions.h"

namespace lunvo::app::ui {

namespace views = lunvo::app::views;

// Looked up at each call, not kept: the static instance outlives the context, which the shell
// empties when the event loop ends.
account::ApiService* AccountNodes::api() const { return m_fromContext ? screenContext().api : m_api; }
account::UserState* AccountNodes::user() const { return m_fromContext ? screenContext().userState : m_user; }

bool AccountNodes::hasSessionToken() const { return api() && api()->signedIn(); }

void AccountNodes::fetchAllNodes(std::function<void(Result<std::vector<views::Node>>)> done) {
  account::ApiService* a = api();
  if (!a) {
    // Posted to the event loop, so a caller never sees `done` run before this function has
    // returned.
    QTimer::singleShot(0, [done = std::move(done)] { done(std::unexpected(std::string("not signed in"))); });
    return;
  }
  a->fetchAllNodes([done = std::move(done)](Result<std::vector<account::Node>> r) {
    if (!r) { return done(std::unexpected(r.error())); }
    std::vector<views::Node> nodes;
    for (const account::Node& n : *r) { nodes.push_back({.id = n.id, .name = n.name, .level = n.nodeClass}); }
    done(std::move(nodes));
  });
}

bool AccountNodes::subscriptionValid() const { return hasSessionToken() && user() && user()->subscriptionValid(); }

int AccountNodes::level() const {
  account::UserState* u = user();
  // Two absences are told apart here: the provider may hold no value yet, or hold an empty one.
  // Both give level 0.
  if (!u || !u->subscribeInfoProvider().holdsValue() || !u->subscribeInfoProvider().value()) { return 0; }
  return static_cast<int>(u->subscribeInfoProvider().value()->plan.id);
}

AccountNodes& accountNodes() {
  static AccountNodes nodes;
  return nodes;
}

std::shared_ptr<views::ScrollOffsets> proxiesScrollOffsets() {
  static auto offsets = std::make_shared<views::ScrollOffsets>();
  return offsets;
}

ProxiesScreen::ProxiesScreen(QObject* parent) : QObject(parent) {
  const ScreenContext& c = screenContext();
  // Checked once: a screen made before the context is filled stays without groups, and proxies()
  // keeps answering null.
  if (!c.global || !c.holders || !c.selectors || !c.controller || !c.core) { return; }
  m_actions = std::make_unique<views::ControllerProxyActions>(*c.controller, *c.core, *c.global);
  m_groups = std::make_unique<views::GroupsModel>(*c.holders, *c.selectors, *m_actions, systemTimers(),
                                                  proxiesScrollOffsets());
}

ProxiesScreen::~ProxiesScreen() {
  // The models read the actions until they go.
  m_proxies.clear();
  m_groups.reset();
}

QObject* ProxiesScreen::proxies(const QString& group) {
  if (!m_actions) { return nullptr; }
  auto it = m_proxies.find(group);
  if (it == m_proxies.end()) {
    const ScreenContext& c = screenContext();
    auto model = std::make_unique<views::ProxiesModel>(*c.holders, *c.selectors, *m_actions, systemTimers(), group);
    connect(model.get(), &views::ProxiesModel::testingChanged, this, &ProxiesScreen::testingChanged);
    it = m_proxies.emplace(group, std::move(model)).first;
  }
  return it->second.get();
}

bool ProxiesScreen::testCurrentGroup() {
  if (!m_groups || m_groups->currentName().isEmpty()) { return false; }
  // The cast holds because proxies() hands out nothing but ProxiesModel, and it cannot be null
  // here: m_groups exists only if m_actions does.
  auto* model = static_cast<views::ProxiesModel*>(proxies(m_groups->currentName()));
  // Set before the test starts, so a testingChanged raised during testGroup() already reads this
  // model.
  m_tested = model;
  model->testGroup();
  // Moving m_tested to another group can change testing() without a signal from either model.
  Q_EMIT testingChanged();
  return true;
}

bool ProxiesScreen::testing() const { return m_tested && m_tested->testing(); }

QObject* ProxiesScreen::lockedNodes(bool grid, QObject* owner) {
  AccountNodes& nodes = accountNodes();
  auto* model = new views::LockedNodesModel(grid ? views::LockedNodesModel::Form::grid
                                                 : views::LockedNodesModel::Form::section,
                                            nodes, owner ? owner : this);
  model->setUserLevel(nodes.level());
  model->setSubscriptionValid(nodes.subscriptionValid());
  // The plan and its validity follow the subscription as it is read and refreshed.
  if (account::UserState* user = screenContext().userState) {
    // With the model as context object, the connection ends when the model is destroyed.
    QPointer<views::LockedNodesModel> m = model;
    connect(user, &account::UserState::subscribeInfoChanged, model, [m] {
      AccountNodes& n = accountNodes();
      m->setUserLevel(n.level());
      m->setSubscriptionValid(n.subscriptionValid());
    });
  }
  return model;
}

}  // namespace lunvo::app::ui
