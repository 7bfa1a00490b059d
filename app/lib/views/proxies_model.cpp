/*
 * Keeps the rows of one proxy group in step with the application's state. Holder changes pass
 * through scheduleRefresh, which folds them into one zero-delay timer; refresh then sorts anew
 * only if m_resort is set, rebuilds every row from m_order and hands the list to applyRows. The
 * roles, select and testDelay work on those rows. Taps and delay tests go out through
 * ProxyActions, and their effects return as holder changes, never as direct edits of a row.
 */
#include "views/proxies_model.h"

#include <unordered_map>

#include "views/country_flags.h"
#include "views/delay_tests.h"

namespace lunvo::app::views {

namespace {
// A string_view need not end in a null byte, so its length is passed along.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

ProxiesModel::ProxiesModel(StateHolders& holders, Selectors& selectors, ProxyActions& actions, Timers& timers,
                           const QString& groupName, QObject* parent)
    : KeyedRowsModel<ProxyRow>(parent),
      m_holders(holders),
      m_selectors(selectors),
      m_actions(actions),
      m_timers(timers),
      m_group(groupName.toStdString()) {
  // m_resort starts out true, so this first refresh fetches the group's record and sorts before
  // anything reads the rows.
  watch();
  refresh();
}

ProxiesModel::~ProxiesModel() {
  // The pending callback captures this, so it must not outlive the model.
  if (m_refresh) { m_timers.cancel(*m_refresh); }
}

void ProxiesModel::setGroupName(const QString& name) {
  std::string next = name.toStdString();
  if (next == m_group) { return; }
  m_group = std::move(next);
  // The watch on the group's record is bound to the old name, so it has to move before the rows
  // are read again.
  watch();
  m_resort = true;
  refresh();
}

void ProxiesModel::watch() {
  // Without this, each change of group would leave the old connections in place and a change would
  // be handled several times.
  for (const auto& c : m_watches) { QObject::disconnect(c); }
  m_watches.clear();
  // The holders recompute one after another while a change spreads; the rows are read once
  // it has, on the next turn of the loop.
  auto data = [this] { scheduleRefresh(false); };
  // Only this source asks for a new sort; the four below merely refresh what the rows show in
  // their present order.
  m_watches.push_back(QObject::connect(&m_selectors.proxyGroupSelectorStateProvider(m_group), &HolderBase::changed,
                                       this, [this] { scheduleRefresh(true); }));
  m_watches.push_back(QObject::connect(&m_holders.delayDataSourceProvider, &HolderBase::changed, this, data));
  m_watches.push_back(QObject::connect(&m_holders.groupsProvider, &HolderBase::changed, this, data));
  m_watches.push_back(QObject::connect(&m_holders.appSettingProvider, &HolderBase::changed, this, data));
  m_watches.push_back(QObject::connect(&m_selectors.selectedMapProvider, &HolderBase::changed, this, data));
}

void ProxiesModel::scheduleRefresh(bool resort) {
  // A request to sort sticks: if a delay change comes first and a record change second, the one
  // pending refresh still sorts.
  m_resort = m_resort || resort;
  if (m_refresh) { return; }
  m_refresh = m_timers.start(std::chrono::milliseconds(0), [this] {
    // Cleared before refresh runs, so a change signalled during it can start a new timer and the
    // destructor never cancels one that has fired.
    m_refresh.reset();
    refresh();
  });
}

void ProxiesModel::refresh() {
  bool groupMoved = false;
  if (m_resort) {
    m_resort = false;
    ProxyGroupSelectorState next = m_selectors.proxyGroupSelectorStateProvider(m_group).value();
    groupMoved = !(next == m_state);
    m_state = std::move(next);
    m_order = m_actions.sortProxies(m_state.proxies, m_state.testUrl);
  }
  std::optional<std::string> selected = m_selectors.getSelectedProxyNameProvider(m_group).value();
  std::optional<std::string> stored = m_selectors.getProxyNameProvider(m_group).value();
  bool isComputed = isComputedSelected(m_state.groupType);
  std::unordered_map<std::string, int> seen;
  std::vector<ProxyRow> rows;
  rows.reserve(m_order.size());
  for (const Proxy& p : m_order) {
    int n = seen[p.name]++;
    ProxyRow row;
    // Keys must differ between rows: a group listing A, A, B gets the keys "A", "A\x1f1" and "B".
    row.key = n == 0 ? p.name : p.name + "\x1f" + std::to_string(n);
    row.proxy = p;
    row.displayName = addCountryFlag(QString::fromStdString(p.name)).toStdString();
    row.delay = m_selectors.getDelayProvider({p.name, m_state.testUrl}).value();
    // An empty optional equals no name, so without a selection no row is marked.
    row.selected = selected == p.name;
    row.fixed = isComputed && stored == p.name;
    rows.push_back(std::move(row));
  }
  int before = rowCount();
  applyRows(std::move(rows));
  // Signalled after applyRows, so a handler that reads the model back finds the new rows.
  if (groupMoved) { Q_EMIT groupChanged(); }
  if (before != rowCount()) { Q_EMIT countChanged(); }
}

QHash<int, QByteArray> ProxiesModel::roleNames() const {
  // Replaces Qt's default names rather than adding to them, so views can bind only to the names
  // given here.
  return {
      {KeyRole, "key"},
      {NameRole, "name"},
      {DisplayNameRole, "displayName"},
      {CountryCodeRole, "countryCode"},
      {TypeRole, "type"},
      {DelayRole, "delay"},
      {DelayStateRole, "delayState"},
      {DelayTextRole, "delayText"},
      {DelayColourRole, "delayColour"},
      {SelectedRole, "selected"},
      {FixedRole, "fixed"},
  };
}

QVariant ProxiesModel::data(const QModelIndex& index, int role) const {
  const ProxyRow* row = rowAt(index);
  if (!row) { return {}; }
  switch (role) {
    case KeyRole: return QString::fromStdString(m_group + "." + row->proxy.name);
    case NameRole: return QString::fromStdString(row->proxy.name);
    case Qt::DisplayRole:
    case DisplayNameRole: return QString::fromStdString(row->displayName);
    case CountryCodeRole: return countryCodeOf(QString::fromStdString(row->proxy.name)).value_or(QString());
    case TypeRole: return QString::fromStdString(row->proxy.type);
    // An invalid QVariant keeps "never tested" apart from 0, which means a running test.
    case DelayRole: return row->delay ? QVariant(static_cast<qint64>(*row->delay)) : QVariant();
    case DelayStateRole: {
      // Indexed by the enum value of the label's state, so the order here must match the order of
      // its enumerators.
      static constexpr const char* names[] = {"untested", "testing", "timeout", "fast", "slow"};
      return QString::fromLatin1(names[static_cast<int>(delayLabel(row->delay).state)]);
    }
    case DelayTextRole: return QString::fromStdString(delayLabel(row->delay).text);
    case DelayColourRole: return QString::fromStdString(delayLabel(row->delay).colour);
    case SelectedRole: return row->selected;
    case FixedRole: return row->fixed;
    default: return {};
  }
}

QString ProxiesModel::groupType() const { return text(enumName(m_state.groupType)); }
QString ProxiesModel::cardType() const { return text(enumName(m_state.proxyCardType)); }

bool ProxiesModel::select(int row) {
  if (row < 0 || row >= rowCount()) { return false; }
  const std::string& name = m_rows[static_cast<std::size_t>(row)]->proxy.name;
  std::optional<std::string> choice =
      choiceAfterTap(m_state.groupType, m_selectors.getProxyNameProvider(m_group).value(), name);
  // Only a missing choice is refused; an empty string passes, since it lifts a fixed choice.
  if (!choice) {
    m_actions.showNotifier(m_actions.text("notSelectedTip"));
    return false;
  }
  // Copied so that both calls name the same group even if a handler run by the first one changes
  // m_group.
  std::string group = m_group;
  m_actions.updateCurrentSelectedMap(group, *choice);
  m_actions.changeProxyDebounce(group, *choice);
  return true;
}

void ProxiesModel::testDelay(int row) {
  if (row < 0 || row >= rowCount()) { return; }
  proxyDelayTest(m_actions, m_rows[static_cast<std::size_t>(row)]->proxy, m_state.testUrl);
}

void ProxiesModel::testGroup() {
  if (m_testing) { return; }
  // Set before the test starts, so a second call made while results are pending is dropped.
  m_testing = true;
  Q_EMIT testingChanged();
  delayTest(m_actions, m_state.proxies, m_state.testUrl, [this, alive = std::weak_ptr<bool>(m_alive)] {
    // m_alive dies with the model, so a result that arrives later finds the lock empty and leaves
    // the freed object alone.
    if (!alive.lock()) { return; }
    m_testing = false;
    Q_EMIT testingChanged();
  });
}

}  // namespace lunvo::app::views
