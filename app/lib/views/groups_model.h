#pragma once
// The tabs of the proxies screen: the groups the current mode shows, in the core's order, and
// the tab on screen, which is recorded as the current profile's current group. A change that
// keeps the number of groups (renamed groups) keeps the tab; one that adds or removes a group
// puts it back on the group to show first (when among them), else on the current group, else
// on the first tab. With no group there is no tab (-1): the screen shows the locked nodes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/timers.h"
#include "state/selectors.h"
#include "views/keyed_rows_model.h"
#include "views/proxy_actions.h"

namespace lunvo::app::views {

struct GroupRow {
  std::string key;  // the group name
  GroupType type = GroupType::Selector;
  std::string selectedProxy;  // the node the group shows as chosen
  bool current = false;       // the current profile's current group (the group list's mark)
  friend bool operator==(const GroupRow&, const GroupRow&) = default;
};

// Group name to the last scroll offset of its view; the host keeps one for as long as the
// application runs, so a reopened screen finds its groups where they were left.
using ScrollOffsets = std::map<std::string, double>;

class GroupsModel final : public KeyedRowsModel<GroupRow> {
  Q_OBJECT
  Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)
  Q_PROPERTY(QString currentName READ currentName NOTIFY currentIndexChanged)
  Q_PROPERTY(QString groupToShowFirst READ groupToShowFirst WRITE setGroupToShowFirst NOTIFY groupToShowFirstChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY countChanged)

public:
  enum Roles { NameRole = Qt::UserRole + 1, TypeRole, SelectedProxyRole, CurrentRole };
  Q_ENUM(Roles)

  GroupsModel(StateHolders& holders, Selectors& selectors, ProxyActions& actions, Timers& timers,
              std::shared_ptr<ScrollOffsets> offsets = std::make_shared<ScrollOffsets>(), QObject* parent = nullptr);
  ~GroupsModel() override;

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  int currentIndex() const { return m_index; }
  // A swipe or a tab press: the tab on screen becomes the current group.
  void setCurrentIndex(int index);
  QString currentName() const;
  QString groupToShowFirst() const { return QString::fromStdString(m_showFirst.value_or("")); }
  void setGroupToShowFirst(const QString& name);
  int count() const { return rowCount(); }
  bool empty() const { return rowCount() == 0; }

  // The group list's card: false (nothing changes) when the group is no longer there.
  Q_INVOKABLE bool selectGroup(const QString& name);

  Q_INVOKABLE double scrollOffset(const QString& group) const;
  Q_INVOKABLE void setScrollOffset(const QString& group, double offset);
  // Where a newly shown group view jumps: the stored offset within the view's extent, or -1
  // when it stays at the top (no offset, or 0).
  Q_INVOKABLE double restoreOffset(const QString& group, double maxExtent) const;

Q_SIGNALS:
  void currentIndexChanged();
  void groupToShowFirstChanged();
  void countChanged();

private:
  void onSelectorState(const ProxiesSelectorState& next);
  void refreshRows();
  void record(int index);

  StateHolders& m_holders;
  Selectors& m_selectors;
  ProxyActions& m_actions;
  Timers& m_timers;
  std::shared_ptr<ScrollOffsets> m_offsets;
  std::optional<ProxiesSelectorState> m_seen;
  std::optional<std::string> m_showFirst;
  int m_index = -1;
  std::optional<Timers::Id> m_refresh;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
