#include "proxies_screen.h"

#include <QFile>
#include <QTimer>

#include "common/timers.h"
#include "screen_context.h"
#include "views/proxy_actions.h"

namespace lunvo::app::ui {

namespace views = lunvo::app::views;

AccountNodes::AccountNodes(QString path) : m_path(std::move(path)) {}

Result<Json> AccountNodes::read() const {
  if (m_path.isEmpty()) { return std::unexpected(std::string("not signed in")); }
  QFile f(m_path);
  if (!f.open(QIODevice::ReadOnly)) { return std::unexpected("cannot read " + m_path.toStdString()); }
  QByteArray bytes = f.readAll();
  auto j = json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!j) { return j; }
  if (!j->is_object()) { return std::unexpected(std::string("node list: expected an object")); }
  return j;
}

void AccountNodes::fetchAllNodes(std::function<void(Result<std::vector<views::Node>>)> done) {
  // Like a request to the service, the answer comes on a later turn of the event loop.
  QTimer::singleShot(0, [this, done = std::move(done)] {
    auto j = read();
    if (!j) {
      done(std::unexpected(j.error()));
      return;
    }
    const Json* nodes = json::member(*j, "nodes");
    done(nodes ? views::nodesFromJson(*nodes) : std::unexpected(std::string("获取节点列表失败")));
  });
}

bool AccountNodes::subscriptionValid() const {
  auto j = read();
  return j && json::readBool(*j, "valid", false);
}

int AccountNodes::level() const {
  auto j = read();
  return j ? static_cast<int>(json::readInt(*j, "level", 0)) : 0;
}

AccountNodes& accountNodes() {
  static AccountNodes nodes(qEnvironmentVariable("LUNVO_ACCOUNT_NODES"));
  return nodes;
}

std::shared_ptr<views::ScrollOffsets> proxiesScrollOffsets() {
  static auto offsets = std::make_shared<views::ScrollOffsets>();
  return offsets;
}

ProxiesScreen::ProxiesScreen(QObject* parent) : QObject(parent) {
  const ScreenContext& c = screenContext();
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
  auto* model = static_cast<views::ProxiesModel*>(proxies(m_groups->currentName()));
  m_tested = model;
  model->testGroup();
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
  return model;
}

}  // namespace lunvo::app::ui
