#pragma once
// The proxies screen as its QML sees it: the group tabs, one node list per group, the delay
// test of the group on screen and the locked nodes. It reaches the running application
// through screenContext(); without a controller, core or state (a test building only part of
// the application) it has no groups and shows the locked-nodes grid.
#include <map>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "views/groups_model.h"
#include "views/locked_nodes_model.h"
#include "views/proxies_model.h"

namespace lunvo::app::account {
class ApiService;
class UserState;
}  // namespace lunvo::app::account

namespace lunvo::app::ui {

// The account's node list and the user's plan as the locked nodes need them: the nodes come
// from the account client, the plan and its validity from the user's subscription.
class AccountNodes final : public views::NodeCatalogue {
public:
  // Null services: nobody is signed in.
  AccountNodes(account::ApiService* api, account::UserState* user) : m_api(api), m_user(user) {}
  // The running application's services, read from the screen context at each use.
  AccountNodes() : m_fromContext(true) {}
  bool hasSessionToken() const override;
  void fetchAllNodes(std::function<void(Result<std::vector<views::Node>>)> done) override;
  bool subscriptionValid() const;
  // The id of the subscription's plan, 0 while none is known.
  int level() const;

private:
  account::ApiService* api() const;
  account::UserState* user() const;
  account::ApiService* m_api = nullptr;
  account::UserState* m_user = nullptr;
  bool m_fromContext = false;
};

class ProxiesScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* groups READ groups CONSTANT)
  Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)

public:
  explicit ProxiesScreen(QObject* parent = nullptr);
  ~ProxiesScreen() override;

  // Null without a running application.
  QObject* groups() const { return m_groups.get(); }
  // The group view's nodes; one model per group name for the screen's life, so a group
  // keeps its rows while the list around it changes. Null without a running application.
  Q_INVOKABLE QObject* proxies(const QString& group);
  // Tests every node of the group on screen; false when there is none.
  Q_INVOKABLE bool testCurrentGroup();
  bool testing() const;
  // The locked nodes of the grid (no group) or of the section under the tabs, owned by
  // `owner` (the view showing them): each fetches once, when made.
  Q_INVOKABLE QObject* lockedNodes(bool grid, QObject* owner);

Q_SIGNALS:
  void testingChanged();

private:
  std::unique_ptr<views::ProxyActions> m_actions;
  std::unique_ptr<views::GroupsModel> m_groups;
  std::map<QString, std::unique_ptr<views::ProxiesModel>> m_proxies;
  QPointer<views::ProxiesModel> m_tested;
};

// The host's map of group scroll offsets: one for the process, so that a reopened screen
// finds each group where it was left.
std::shared_ptr<views::ScrollOffsets> proxiesScrollOffsets();
// The process's node source, over the running application's account services.
AccountNodes& accountNodes();

}  // namespace lunvo::app::ui
