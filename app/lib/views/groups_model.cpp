/*
 * Feeds the group tabs: one row per group name, the current tab and the scroll position kept for
 * each group. Changes in the holders are gathered into a single refresh on the next turn of the
 * loop, which rebuilds the rows and, when the number of groups has changed, chooses the tab anew.
 * A tab chosen by index is reported to the actions a turn later through record, while selectGroup
 * reports by name at once. Timers can outlive the model, so the refresh is cancelled on
 * destruction and record checks that the model still exists.
 */
#include "views/groups_model.h"

#include <algorithm>

namespace lunvo::app::views {

GroupsModel::GroupsModel(StateHolders& holders, Selectors& selectors, ProxyActions& actions, Timers& timers,
                         std::shared_ptr<ScrollOffsets> offsets, QObject* parent)
    : KeyedRowsModel<GroupRow>(parent),
      m_holders(holders),
      m_selectors(selectors),
      m_actions(actions),
      m_timers(timers),
      m_offsets(std::move(offsets)) {
  // Fills the rows and picks the first tab right away, before any change is signalled.
  onSelectorState(m_selectors.proxiesSelectorStateProvider.value());
  // Read once a change has spread through every holder, on the next turn of the loop.
  auto later = [this] {
    // One refresh is enough for several changes: it reads the values when it runs, not when it was
    // asked for.
    if (m_refresh) { return; }
    m_refresh = m_timers.start(std::chrono::milliseconds(0), [this] {
      // Cleared before the work, so a change signalled during the refresh can schedule another
      // one.
      m_refresh.reset();
      onSelectorState(m_selectors.proxiesSelectorStateProvider.value());
    });
  };
  connect(&m_selectors.proxiesSelectorStateProvider, &HolderBase::changed, this, later);
  connect(&m_holders.groupsProvider, &HolderBase::changed, this, later);
  connect(&m_selectors.selectedMapProvider, &HolderBase::changed, this, later);
}

GroupsModel::~GroupsModel() {
  // The pending callback holds a bare this and must not run after the model is gone.
  if (m_refresh) { m_timers.cancel(*m_refresh); }
}

void GroupsModel::onSelectorState(const ProxiesSelectorState& next) {
  bool same = m_seen && *m_seen == next;
  // Only the number of groups counts here: renamed or reordered groups leave the index where it
  // is. On the first call m_seen is empty, so a tab is chosen.
  bool keepTab = m_seen && m_seen->groupNames.size() == next.groupNames.size();
  // Must be set before refreshRows, which takes the names from it.
  m_seen = next;
  int before = rowCount();
  refreshRows();
  if (before != rowCount()) { Q_EMIT countChanged(); }
  if (same || keepTab) { return; }
  const auto& names = next.groupNames;
  int index = -1;
  if (!names.empty()) {
    auto pos = [&](const std::optional<std::string>& name) {
      auto it = name ? std::find(names.begin(), names.end(), *name) : names.end();
      return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    };
    // The group asked to be shown first wins, then the stored current one, then the first tab.
    // With no groups the index stays -1.
    index = pos(m_showFirst);
    if (index < 0) { index = pos(next.currentGroupName); }
    if (index < 0) { index = 0; }
  }
  if (index != m_index) {
    m_index = index;
    Q_EMIT currentIndexChanged();
  }
  // Recorded even if the index is unchanged, because another group may now stand at that place.
  record(m_index);
}

void GroupsModel::refreshRows() {
  const auto& names = m_seen ? m_seen->groupNames : std::vector<std::string>{};
  const auto& groups = m_holders.groupsProvider.value();
  const StringMap& chosen = m_selectors.selectedMapProvider.value();
  std::vector<GroupRow> rows;
  for (const auto& name : names) {
    GroupRow row{.key = name};
    // A name without a group still gets its row, with the default type and no selected proxy, so
    // the rows keep to the names.
    if (const Group* g = getGroup(groups, name)) {
      row.type = g->type;
      const std::string* c = chosen.get(name);
      row.selectedProxy = g->getCurrentSelectedName(c ? *c : "");
    }
    row.current = m_seen && m_seen->currentGroupName == name;
    // A repeated name keeps its first row only, so row keys stay unique.
    if (std::none_of(rows.begin(), rows.end(), [&](const GroupRow& r) { return r.key == name; })) {
      rows.push_back(std::move(row));
    }
  }
  applyRows(std::move(rows));
}

void GroupsModel::record(int index) {
  if (index < 0) { return; }
  // After the frame that shows the tab, as the screen records it.
  m_timers.start(std::chrono::milliseconds(0), [this, index, alive = std::weak_ptr<bool>(m_alive)] {
    if (!alive.lock()) { return; }
    std::vector<Group> groups = m_actions.currentGroups();
    // The groups are read when the timer fires and may be fewer than when the tab was chosen.
    if (index >= static_cast<int>(groups.size())) { return; }
    m_actions.updateCurrentGroupName(groups[static_cast<std::size_t>(index)].name);
  });
}

void GroupsModel::setCurrentIndex(int index) {
  // Choosing the current tab again neither signals nor records anything.
  if (index < 0 || index >= rowCount() || index == m_index) { return; }
  m_index = index;
  Q_EMIT currentIndexChanged();
  record(index);
}

QString GroupsModel::currentName() const {
  if (m_index < 0 || m_index >= rowCount()) { return {}; }
  return QString::fromStdString(m_rows[static_cast<std::size_t>(m_index)]->key);
}

void GroupsModel::setGroupToShowFirst(const QString& name) {
  // An empty name clears the wish. The new value doesn't move the tab now; it counts when
  // onSelectorState next chooses one.
  std::optional<std::string> next = name.isEmpty() ? std::nullopt : std::optional(name.toStdString());
  if (next == m_showFirst) { return; }
  m_showFirst = std::move(next);
  Q_EMIT groupToShowFirstChanged();
}

bool GroupsModel::selectGroup(const QString& name) {
  std::string n = name.toStdString();
  // Looks in the selector's present state, not in the rows, which may lag behind by one turn of
  // the loop.
  const auto& names = m_selectors.proxiesSelectorStateProvider.value().groupNames;
  auto it = std::find(names.begin(), names.end(), n);
  if (it == names.end()) { return false; }
  int index = static_cast<int>(it - names.begin());
  if (index != m_index) {
    m_index = index;
    Q_EMIT currentIndexChanged();
  }
  // Reported even when the tab was already current.
  m_actions.updateCurrentGroupName(n);
  return true;
}

double GroupsModel::scrollOffset(const QString& group) const {
  auto it = m_offsets->find(group.toStdString());
  return it == m_offsets->end() ? 0 : it->second;
}

void GroupsModel::setScrollOffset(const QString& group, double offset) { (*m_offsets)[group.toStdString()] = offset; }

double GroupsModel::restoreOffset(const QString& group, double maxExtent) const {
  auto it = m_offsets->find(group.toStdString());
  // -1 says there is nothing to restore. The negated comparison also turns away a NaN, which "<=
  // 0" would let through.
  if (it == m_offsets->end() || !(it->second > 0)) { return -1; }
  // The list may have become shorter: a stored 900 with a greatest extent of 400 gives 400.
  return std::min(it->second, maxExtent);
}

QHash<int, QByteArray> GroupsModel::roleNames() const {
  return {{NameRole, "name"}, {TypeRole, "type"}, {SelectedProxyRole, "selectedProxy"}, {CurrentRole, "current"}};
}

QVariant GroupsModel::data(const QModelIndex& index, int role) const {
  const GroupRow* row = rowAt(index);
  if (!row) { return {}; }
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return QString::fromStdString(row->key);
    // The length is passed along, so the enum's name need not end in a zero.
    case TypeRole: return QString::fromUtf8(enumName(row->type).data(), static_cast<qsizetype>(enumName(row->type).size()));
    case SelectedProxyRole: return QString::fromStdString(row->selectedProxy);
    case CurrentRole: return row->current;
    default: return {};
  }
}

}  // namespace lunvo::app::views
