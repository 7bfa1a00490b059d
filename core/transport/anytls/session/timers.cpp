#include "transport/anytls/session/timers.h"

#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lunvo::transport::anytls::session {

std::function<void()> NewDeadlineWatcher(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d,
                                         std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([timer, stopped, f = std::move(f)](const error_code& ec) {
    // A stop that came while the expiry was already queued still wins.
    if (!ec && !stopped->exchange(true)) f();
  });
  return [timer, stopped] {
    if (stopped->exchange(true)) return;
    // The timer is only touched on its own executor.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  };
}

}  // namespace lunvo::transport::anytls::session
