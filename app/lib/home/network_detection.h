#pragma once
// The dashboard's public-address line: the machine's address as the internet sees it, with
// its country's flag, checked again whenever the application signals that the route to the
// internet may have changed. The last result is kept for the process, so a line shown again
// first shows it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "common/timers.h"
#include "models/common.h"

namespace lunvo::app {
class CancelToken;
class StateHolders;
}  // namespace lunvo::app

namespace lunvo::app::home {

struct NetworkDetectionState {
  bool isTesting = true;
  std::optional<IpInfo> ipInfo;
};

// The process's one value, with its change signal.
class NetworkDetectionStore final : public QObject {
  Q_OBJECT
public:
  const NetworkDetectionState& state() const { return m_state; }
  void set(NetworkDetectionState s) {
    m_state = std::move(s);
    Q_EMIT changed();
  }
Q_SIGNALS:
  void changed();

private:
  NetworkDetectionState m_state;
};
NetworkDetectionStore& networkDetectionStore();

// Two letters become their regional-indicator flag; any other code is shown as it came.
std::string countryFlag(const std::string& code);

class NetworkDetection final : public QObject {
  Q_OBJECT
  // "testing" (the spinner), "timeout" or "address".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString address READ address NOTIFY changed)
  Q_PROPERTY(QString flag READ flag NOTIFY changed)

public:
  using Done = std::function<void(Result<std::optional<IpInfo>>)>;
  using CheckIp = std::function<void(std::shared_ptr<CancelToken>, Done)>;
  // Subscribes to the check counter (not firing for its current value); the line's first
  // frame calls trigger() itself.
  NetworkDetection(StateHolders& holders, Timers& timers, CheckIp checkIp, NetworkDetectionStore& store,
                   QObject* parent = nullptr);
  ~NetworkDetection() override;

  QString phase() const;
  QString address() const;
  QString flag() const;

  Q_INVOKABLE void trigger();

  static constexpr std::chrono::milliseconds kDebounce{600};
  static constexpr std::chrono::milliseconds kCoolDown{3000};
  static constexpr std::chrono::milliseconds kTimeoutShow{300};

Q_SIGNALS:
  void changed();

private:
  void check();

  StateHolders& m_holders;
  Timers& m_timers;
  CheckIp m_checkIp;
  NetworkDetectionStore& m_store;
  std::optional<bool> m_lastRunning;
  std::shared_ptr<CancelToken> m_inFlight;
  std::optional<DateTime> m_coolDownEnd;
  Timers::Id m_wait = 0;
  Timers::Id m_debounce = 0;
  Timers::Id m_timeout = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::home
