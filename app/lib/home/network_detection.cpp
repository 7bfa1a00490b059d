#include "home/network_detection.h"

#include "bridge/request.h"
#include "state/holders.h"

namespace lunvo::app::home {

NetworkDetectionStore& networkDetectionStore() {
  static NetworkDetectionStore store;
  return store;
}

std::string countryFlag(const std::string& code) {
  QString upper = QString::fromStdString(code).toUpper();
  if (upper.size() != 2) { return code; }
  QString out;
  for (QChar c : upper) {
    char32_t symbol = static_cast<char32_t>(c.unicode()) + 127397;
    out += QString::fromUcs4(&symbol, 1);
  }
  return out.toStdString();
}

NetworkDetection::NetworkDetection(StateHolders& holders, Timers& timers, CheckIp checkIp,
                                   NetworkDetectionStore& store, QObject* parent)
    : QObject(parent), m_holders(holders), m_timers(timers), m_checkIp(std::move(checkIp)), m_store(store) {
  connect(&m_store, &NetworkDetectionStore::changed, this, &NetworkDetection::changed);
  connect(&m_holders.checkIpNumProvider, &HolderBase::changed, this, &NetworkDetection::trigger);
}

// A request in flight is left to finish: its result still lands in the shared value.
NetworkDetection::~NetworkDetection() {
  *m_alive = false;
  m_timers.cancel(m_timeout);
  m_timers.cancel(m_wait);
  m_timers.cancel(m_debounce);
}

QString NetworkDetection::phase() const {
  const NetworkDetectionState& s = m_store.state();
  if (s.ipInfo) { return QStringLiteral("address"); }
  return s.isTesting ? QStringLiteral("testing") : QStringLiteral("timeout");
}

QString NetworkDetection::address() const {
  const auto& info = m_store.state().ipInfo;
  return info ? QString::fromStdString(info->ip) : QString();
}

QString NetworkDetection::flag() const {
  const auto& info = m_store.state().ipInfo;
  return info ? QString::fromStdString(countryFlag(info->countryCode)) : QString();
}

void NetworkDetection::trigger() {
  // During the cool-down after a success the start waits for its end (a later trigger
  // replaces the waiting one).
  if (m_coolDownEnd && m_timers.now() < *m_coolDownEnd) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_coolDownEnd - m_timers.now());
    m_timers.cancel(m_wait);
    m_wait = m_timers.start(left, [this] {
      m_wait = 0;
      trigger();
    });
    return;
  }
  if (m_inFlight) { m_inFlight->cancel(); }
  m_timers.cancel(m_debounce);
  m_debounce = m_timers.start(kDebounce, [this] {
    m_debounce = 0;
    check();
  });
}

void NetworkDetection::check() {
  if (!m_holders.initProvider.value()) { return; }
  const bool running = m_holders.runTimeProvider.isStart();
  // Stopped before and still stopped with an address shown: the direct address is known.
  if (m_lastRunning == false && !running && m_store.state().ipInfo) { return; }
  m_timers.cancel(m_timeout);
  m_store.set({true, std::nullopt});
  m_lastRunning = running;
  if (m_inFlight) { m_inFlight->cancel(); }
  auto token = std::make_shared<CancelToken>();
  m_inFlight = token;
  std::weak_ptr<bool> alive = m_alive;
  NetworkDetectionStore* store = &m_store;
  m_checkIp(token, [this, alive, store, token](Result<std::optional<IpInfo>> r) {
    if (token->isCancelled() || (!r && r.error() == "cancelled")) {
      // A newer check took over and sets the result.
      store->set({true, std::nullopt});
      return;
    }
    if (r && *r) {
      if (!alive.expired()) { m_coolDownEnd = m_timers.now() + kCoolDown; }
      store->set({false, **r});
      return;
    }
    if (alive.expired()) {
      store->set({false, std::nullopt});
      return;
    }
    m_timeout = m_timers.start(kTimeoutShow, [this, store] {
      m_timeout = 0;
      store->set({false, std::nullopt});
    });
  });
}

}  // namespace lunvo::app::home
