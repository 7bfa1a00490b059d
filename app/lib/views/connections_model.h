#pragma once
// The live connections of the core, refreshed while the screen is active: a fetch, then the
// next one a second after it ended. A failed fetch (no answer in time, an unreadable reply)
// keeps the rows shown and tries again after 1 s, then 2, 4, 8, 16 and at most 30 s, until a
// fetch succeeds and the second's rhythm is back: the list never stops following the core.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "views/connection_rows.h"

namespace lunvo::app {
class TarvoCore;
}

namespace lunvo::app::views {

// What the screen asks of the core.
class ConnectionSource {
public:
  virtual ~ConnectionSource() = default;
  // done runs once, on the event loop.
  virtual void getConnections(std::function<void(Result<std::vector<Connection>>)> done) = 0;
  // Sent without waiting for an answer.
  virtual void closeConnection(const std::string& id) = 0;
  virtual void closeConnections() = 0;
};

class CoreConnectionSource final : public ConnectionSource {
public:
  explicit CoreConnectionSource(TarvoCore& core) : m_core(core) {}
  void getConnections(std::function<void(Result<std::vector<Connection>>)> done) override;
  void closeConnection(const std::string& id) override;
  void closeConnections() override;

private:
  TarvoCore& m_core;
};

// The wait before the next fetch after the given number of failures in a row.
std::chrono::milliseconds connectionsRefreshDelay(int failuresInRow);

class ConnectionsModel final : public ConnectionRowsModel {
  Q_OBJECT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool failing READ failing NOTIFY failingChanged)

public:
  ConnectionsModel(ConnectionSource& source, Timers& timers, QObject* parent = nullptr);
  ~ConnectionsModel() override;

  bool active() const { return m_active; }
  // On: a fetch at once, then the refresh loop. Off: the loop stops; a fetch under way is
  // dropped when it ends.
  void setActive(bool active);
  // True while the last fetch of the loop failed (the rows are those of the last success).
  bool failing() const { return m_failures > 0; }
  int failuresInRow() const { return m_failures; }

  // The row's block button, then the app bar's: the close is sent and the list fetched at
  // once; the loop's timer is left as it is.
  Q_INVOKABLE void closeConnection(const QString& id);
  Q_INVOKABLE void closeAll();

Q_SIGNALS:
  void activeChanged();
  void failingChanged();

private:
  void fetch(bool loop);
  void apply(std::vector<Connection> connections);
  void schedule();

  ConnectionSource& m_source;
  bool m_active = false;
  int m_failures = 0;
  std::optional<Timers::Id> m_timer;
  std::uint64_t m_generation = 0;  // bumped by a stop: fetches of an earlier run are dropped
  std::uint64_t m_requested = 0;   // fetches sent, numbered
  std::uint64_t m_applied = 0;     // the newest fetch shown: an older answer never replaces it
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::views
