/*
 * Fetches the service's nodes once and turns them into rows of locked cards. The constructor
 * starts the fetch; its answer is stored whole in m_nodes, and refresh derives the rows from that,
 * filtering by level for the section only. A later change of level therefore filters again without
 * a new fetch. One signal, changed, announces every property that can vary.
 */
#include "views/locked_nodes_model.h"

namespace lunvo::app::views {

Result<std::vector<Node>> nodesFromJson(const Json& list) {
  // Exceptions thrown inside come back as a failed Result, so one bad element fails the whole
  // list.
  return json::guard([&] {
    if (!list.is_array()) { throw JsonError("nodes: expected a list"); }
    std::vector<Node> out;
    for (const Json& item : list) {
      const Json& o = json::requireObject(item, "node");
      out.push_back({json::readInt(o, "id", 0), json::readString(o, "name", ""), json::readInt(o, "class", 0)});
    }
    return out;
  });
}

LockedNodesModel::LockedNodesModel(Form form, NodeCatalogue& catalogue, QObject* parent)
    : KeyedRowsModel<LockedRow>(parent), m_form(form) {
  if (!catalogue.hasSessionToken()) {
    // No answer will come, so the grid counts as loaded at once and shows itself empty, while the
    // section stays unloaded and hidden.
    m_loaded = m_form == Form::grid;
    return;
  }
  // The answer may arrive after the model is gone. m_alive dies with the model, so the weak
  // pointer then fails to lock and no member is touched.
  catalogue.fetchAllNodes([this, alive = std::weak_ptr<bool>(m_alive)](Result<std::vector<Node>> r) {
    if (!alive.lock()) { return; }
    if (r) {
      m_nodes = std::move(*r);
      m_loaded = true;
    } else if (m_form == Form::grid) {
      m_loaded = true;
    }
    refresh();
  });
}

void LockedNodesModel::refresh() {
  std::vector<LockedRow> rows;
  for (const Node& n : m_nodes) {
    // A node at exactly the user's level is already reachable: level 2 hides classes 1 and 2 and
    // lists 3 and up.
    if (m_form == Form::section && n.level <= m_level) { continue; }
    LockedRow row{"locked." + std::to_string(n.id), n};
    // applyRows needs unique keys, so the first node with an id wins. Two nodes without an id
    // would both be "locked.0".
    if (std::none_of(rows.begin(), rows.end(), [&](const LockedRow& o) { return o.key == row.key; })) {
      rows.push_back(std::move(row));
    }
  }
  applyRows(std::move(rows));
  // Emitted even when no row changed, because m_loaded may have just been set.
  Q_EMIT changed();
}

bool LockedNodesModel::visible() const {
  if (m_form == Form::grid) { return true; }
  return m_valid && m_loaded && rowCount() > 0;
}

void LockedNodesModel::setExpanded(bool expanded) {
  if (expanded == m_expanded) { return; }
  m_expanded = expanded;
  Q_EMIT changed();
}

QString LockedNodesModel::headerText() const {
  return QStringLiteral("未解锁节点 (") + QString::number(rowCount()) + QStringLiteral(")");
}

void LockedNodesModel::setUserLevel(int level) {
  if (level == m_level) { return; }
  m_level = level;
  // refresh emits changed itself, so nothing is emitted here.
  refresh();
}

// Validity only affects visible(); the rows stay as they are.
void LockedNodesModel::setSubscriptionValid(bool valid) {
  if (valid == m_valid) { return; }
  m_valid = valid;
  Q_EMIT changed();
}

QVariantMap LockedNodesModel::upgradeSheet(int row) const {
  // A row index that no longer exists gets an empty map instead of reading past the rows.
  if (row < 0 || row >= rowCount()) { return {}; }
  QString name = QString::fromStdString(m_rows[static_cast<std::size_t>(row)]->node.name);
  if (purchase()) {
    return {{"title", QStringLiteral("请先购买套餐再使用")},
            {"message", QStringLiteral("「") + name + QStringLiteral("」为付费节点，购买套餐后即可连接使用。")},
            {"buttonText", QStringLiteral("去购买套餐")},
            {"buttonIcon", QStringLiteral("shopping_cart")}};
  }
  return {{"title", QStringLiteral("升级套餐解锁该节点")},
          {"message", QStringLiteral("「") + name + QStringLiteral("」需要更高等级会员，升级套餐即可解锁。")},
          {"buttonText", QStringLiteral("去升级套餐")},
          {"buttonIcon", QStringLiteral("upgrade")}};
}

QHash<int, QByteArray> LockedNodesModel::roleNames() const {
  return {{KeyRole, "key"}, {IdRole, "nodeId"}, {NameRole, "name"}};
}

QVariant LockedNodesModel::data(const QModelIndex& index, int role) const {
  const LockedRow* row = rowAt(index);
  if (!row) { return {}; }
  switch (role) {
    case KeyRole: return QString::fromStdString(row->key);
    case IdRole: return static_cast<qint64>(row->node.id);
    case Qt::DisplayRole:
    case NameRole: return QString::fromStdString(row->node.name);
    default: return {};
  }
}

}  // namespace lunvo::app::views
