/*
 * Polls a source of connections while active and passes the answers to the row model as keyed
 * rows. In the loop, fetch asks, its answer calls schedule, and the timer set there calls fetch
 * again; closing connections adds a fetch outside that loop. Fetches are numbered so that late
 * answers can be told from newer ones, and a generation count ties each loop to one activation.
 */
#include "views/connections_model.h"

#include <algorithm>
#include <unordered_map>

#include "bridge/tarvo_core.h"
#include "platform/log.h"

namespace lunvo::app::views {

void CoreConnectionSource::getConnections(std::function<void(Result<std::vector<Connection>>)> done) {
  m_core.getConnections(std::move(done));
}
void CoreConnectionSource::closeConnection(const std::string& id) { m_core.closeConnection(id); }
void CoreConnectionSource::closeConnections() { m_core.closeConnections(); }

std::chrono::milliseconds connectionsRefreshDelay(int failuresInRow) {
  constexpr std::chrono::milliseconds base{1000};
  constexpr std::chrono::milliseconds cap{30000};
  if (failuresInRow <= 1) { return base; }
  std::chrono::milliseconds d = base;
  // Two failures give 2000 ms, three 4000; six reach 32000, which min cuts to 30000. Stopping at
  // the cap keeps a large count from overflowing.
  for (int i = 1; i < failuresInRow && d < cap; ++i) { d *= 2; }
  return std::min(d, cap);
}

ConnectionsModel::ConnectionsModel(ConnectionSource& source, Timers& timers, QObject* parent)
    : ConnectionRowsModel(timers, parent), m_source(source) {}

ConnectionsModel::~ConnectionsModel() {
  if (m_timer) { m_timers.cancel(*m_timer); }
}

void ConnectionsModel::setActive(bool active) {
  if (active == m_active) { return; }
  m_active = active;
  // Counted on start too: after a quick off and on, the old fetch finds another generation and
  // cannot start a second loop.
  ++m_generation;
  if (m_timer) {
    m_timers.cancel(*m_timer);
    m_timer.reset();
  }
  Q_EMIT activeChanged();
  if (m_active) { fetch(true); }
}

void ConnectionsModel::closeConnection(const QString& id) {
  m_source.closeConnection(id.toStdString());
  fetch(false);
}

void ConnectionsModel::closeAll() {
  m_source.closeConnections();
  fetch(false);
}

void ConnectionsModel::fetch(bool loop) {
  std::uint64_t number = ++m_requested;
  std::uint64_t generation = m_generation;
  m_source.getConnections([this, alive = std::weak_ptr<bool>(m_alive), number, generation,
                           loop](Result<std::vector<Connection>> r) {
    // Must come first: the source may still hold this callback after the model is destroyed, and
    // then this dangles.
    if (!alive.lock()) { return; }
    if (r && number > m_applied) {
      m_applied = number;
      apply(std::move(*r));
    }
    if (!loop || generation != m_generation || !m_active) { return; }
    bool wasFailing = failing();
    if (r) {
      m_failures = 0;
    } else {
      ++m_failures;
      commonPrint().error("获取连接失败, " + std::to_string(connectionsRefreshDelay(m_failures).count()) +
                          " ms 后重试: " + r.error());
    }
    if (wasFailing != failing()) { Q_EMIT failingChanged(); }
    schedule();
  });
}

void ConnectionsModel::schedule() {
  m_timer = m_timers.start(connectionsRefreshDelay(m_failures), [this] {
    // The timer has fired, so its id is forgotten before the next fetch.
    m_timer.reset();
    fetch(true);
  });
}

void ConnectionsModel::apply(std::vector<Connection> connections) {
  // The core's ids are unique; should one repeat, its later rows get keys of their own so the
  // list stays keyed.
  std::unordered_map<std::string, int> seen;
  std::vector<Source> source;
  source.reserve(connections.size());
  for (auto& c : connections) {
    // n counts the earlier rows with this id: the first "a" keeps "a" as its key, the second gets
    // "a", the separator and 1.
    int n = seen[c.id]++;
    std::string key = n == 0 ? c.id : c.id + "\x1f" + std::to_string(n);
    source.push_back({std::move(key), std::move(c)});
  }
  setSource(std::move(source));
}

}  // namespace lunvo::app::views
