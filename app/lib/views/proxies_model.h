#pragma once
// The nodes of one proxy group as the group view lists them: in the display order of the
// proxies style (the group's own order, ascending delay with untested and failed nodes last,
// or by name), one card's data per row. The order is worked out again only when the group's
// record changes (its nodes, the sort type, or the re-sort counter a group delay test bumps);
// delays and choices arriving in between change the rows' data, never their places, so a
// single test does not move its card.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/timers.h"
#include "state/selectors.h"
#include "views/keyed_rows_model.h"
#include "views/proxy_actions.h"
#include "views/proxy_card.h"

namespace lunvo::app::views {

struct ProxyRow {
  std::string key;  // the node's name; a name the group lists twice gets a suffix
  Proxy proxy;
  std::string displayName;  // with its country flag
  std::optional<std::int64_t> delay;
  bool selected = false;
  bool fixed = false;
  friend bool operator==(const ProxyRow&, const ProxyRow&) = default;
};

class ProxiesModel final : public KeyedRowsModel<ProxyRow> {
  Q_OBJECT
  Q_PROPERTY(QString groupName READ groupName WRITE setGroupName NOTIFY groupChanged)
  Q_PROPERTY(QString groupType READ groupType NOTIFY groupChanged)
  Q_PROPERTY(bool computed READ computed NOTIFY groupChanged)
  Q_PROPERTY(QString cardType READ cardType NOTIFY groupChanged)
  Q_PROPERTY(QString testUrl READ testUrl NOTIFY groupChanged)
  Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
  enum Roles {
    KeyRole = Qt::UserRole + 1,  // group name, ".", node name: stable while the list changes around it
    NameRole,
    DisplayNameRole,
    CountryCodeRole,
    TypeRole,
    DelayRole,  // the shown delay in ms; undefined when never tested, 0 running, -1 failed
    DelayStateRole,  // "untested", "testing", "timeout", "fast", "slow"
    DelayTextRole,
    DelayColourRole,
    SelectedRole,
    FixedRole,  // the user's fixed choice in a group that picks its node itself
  };
  Q_ENUM(Roles)

  ProxiesModel(StateHolders& holders, Selectors& selectors, ProxyActions& actions, Timers& timers,
               const QString& groupName = {}, QObject* parent = nullptr);
  ~ProxiesModel() override;

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString groupName() const { return QString::fromStdString(m_group); }
  void setGroupName(const QString& name);
  QString groupType() const;
  bool computed() const { return isComputedSelected(m_state.groupType); }
  QString cardType() const;
  QString testUrl() const { return QString::fromStdString(m_state.testUrl.value_or("")); }
  bool testing() const { return m_testing; }
  int count() const { return rowCount(); }

  // The card's tap. True when the choice was stored and sent (the host closes its sheet);
  // false in a group that allows no choice, after the notice that says so.
  Q_INVOKABLE bool select(int row);
  // The card's delay area: tests that node.
  Q_INVOKABLE void testDelay(int row);
  // Tests every node of the group; the list sorts again once all results are in.
  Q_INVOKABLE void testGroup();

Q_SIGNALS:
  void groupChanged();
  void testingChanged();
  void countChanged();

private:
  void watch();
  void scheduleRefresh(bool resort);
  void refresh();

  StateHolders& m_holders;
  Selectors& m_selectors;
  ProxyActions& m_actions;
  Timers& m_timers;
  std::string m_group;
  ProxyGroupSelectorState m_state;
  std::vector<Proxy> m_order;  // the display order of the last sort
  bool m_resort = true;
  bool m_testing = false;
  std::optional<Timers::Id> m_refresh;
  std::vector<QMetaObject::Connection> m_watches;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
