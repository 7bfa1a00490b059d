/*
 * Numbers the request ring's entries in a mirror and rebuilds the rows from it, newest first, at a
 * throttled pace.
 */
#include "views/requests_model.h"

namespace lunvo::app::views {

namespace {
constexpr std::chrono::milliseconds kRedrawWindow{300};
}

RequestsModel::RequestsModel(RingHolder<Connection>& requests, Timers& timers, QObject* parent)
    : ConnectionRowsModel(timers, parent), m_requests(requests), m_throttle(timers) {
  m_mirror.sync(m_requests.value());
  show();
  QObject::connect(&m_requests, &HolderBase::changed, this, [this] {
    // This stays outside the throttle: once the ring is full, a sync takes in just one new entry,
    // so a skipped notification would lose a request.
    m_mirror.sync(m_requests.value());
    m_throttle.call("request", [this] { show(); }, kRedrawWindow);
  });
}

void RequestsModel::show() {
  const auto& entries = m_mirror.entries();
  std::vector<Source> source;
  source.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    source.push_back({std::to_string(it->seq), it->value});
  }
  setSource(std::move(source));
}

}  // namespace lunvo::app::views
