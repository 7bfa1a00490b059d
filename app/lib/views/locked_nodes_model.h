#pragma once
// The service's nodes that the user's plan does not reach, as locked cards. Two forms:
// the grid (the proxies screen without any group: every node of the service, each asking for
// a plan first) and the section under the node picker's tabs (the nodes above the user's
// level, each asking for a higher plan, shown only while the subscription is valid). Each
// fetches the node list once, when made, and only with a session token; a failed fetch is
// not reported (the section stays hidden, the grid is empty).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QVariantMap>

#include "common/json.h"
#include "views/keyed_rows_model.h"

namespace lunvo::app::views {

struct Node {
  std::int64_t id = 0;
  std::string name;
  std::int64_t level = 0;  // the plan level that reaches it
  friend bool operator==(const Node&, const Node&) = default;
};

// A node list as the service sends it: objects with "id" and "class" (integers, 0 when
// absent) and "name" (the empty text when absent); the other keys ("rate", "group", "sort")
// are not kept. Anything but a list of objects fails.
Result<std::vector<Node>> nodesFromJson(const Json& list);

// The account service as the locked nodes need it.
class NodeCatalogue {
public:
  virtual ~NodeCatalogue() = default;
  virtual bool hasSessionToken() const = 0;
  // done runs once, on the event loop.
  virtual void fetchAllNodes(std::function<void(Result<std::vector<Node>>)> done) = 0;
};

struct LockedRow {
  std::string key;  // "locked." and the node id
  Node node;
  friend bool operator==(const LockedRow&, const LockedRow&) = default;
};

class LockedNodesModel final : public KeyedRowsModel<LockedRow> {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool visible READ visible NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool purchase READ purchase CONSTANT)
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
  Q_PROPERTY(QString headerText READ headerText NOTIFY changed)
  Q_PROPERTY(int userLevel READ userLevel WRITE setUserLevel NOTIFY changed)
  Q_PROPERTY(bool subscriptionValid READ subscriptionValid WRITE setSubscriptionValid NOTIFY changed)

public:
  enum class Form { grid, section };
  enum Roles { KeyRole = Qt::UserRole + 1, IdRole, NameRole };
  Q_ENUM(Roles)

  LockedNodesModel(Form form, NodeCatalogue& catalogue, QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool loaded() const { return m_loaded; }
  // The section: valid subscription, loaded, at least one locked node. The grid: always.
  bool visible() const;
  bool empty() const { return rowCount() == 0; }
  // The grid's cards ask to buy a plan; the section's to upgrade one.
  bool purchase() const { return m_form == Form::grid; }
  bool expanded() const { return m_expanded; }
  void setExpanded(bool expanded);
  Q_INVOKABLE void toggleExpanded() { setExpanded(!m_expanded); }
  // "未解锁节点 (3)"
  QString headerText() const;
  // The id of the current plan, 0 while none is known.
  int userLevel() const { return static_cast<int>(m_level); }
  void setUserLevel(int level);
  bool subscriptionValid() const { return m_valid; }
  void setSubscriptionValid(bool valid);

  // The explanation sheet of a card: title, message, buttonText, buttonIcon.
  Q_INVOKABLE QVariantMap upgradeSheet(int row) const;

Q_SIGNALS:
  void changed();

private:
  void refresh();

  Form m_form;
  std::vector<Node> m_nodes;
  bool m_loaded = false;
  bool m_expanded = false;
  std::int64_t m_level = 0;
  bool m_valid = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
