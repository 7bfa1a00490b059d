#pragma once
// The application side of the core's line protocol: every request gets an id (method, "#",
// a time-and-letters id), waits for the reply with that id, and falls back to a default when
// the core does not answer in time. Pushed messages fan out to listeners in order.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/timers.h"
#include "models/common.h"
#include "models/protocol.h"

namespace lunvo::app {

class AppMessageListener {
public:
  virtual ~AppMessageListener() = default;
  virtual void onLog(const Log& log) = 0;
  virtual void onDelay(const Delay& delay) = 0;
  virtual void onRequest(const Connection& connection) = 0;
  virtual void onLoaded(const std::string& providerName) = 0;
};

// Routes the core's pushes (the JSON text of an AppMessage) to the listeners.
class TarvoMessage {
public:
  void addListener(AppMessageListener* listener);
  void removeListener(AppMessageListener* listener);
  // An empty text is ignored; a text that is not a readable message is dropped with an error.
  void addMessage(const std::string& text);

private:
  std::vector<AppMessageListener*> m_listeners;
};

TarvoMessage& tarvoMessage();

// How a method's reply data is taken.
enum class ReplyKind { text, boolean, unchanged };
ReplyKind replyKind(ActionMethod m);

template <class T>
struct InvokeOptions {
  Json data = nullptr;
  std::optional<std::chrono::milliseconds> timeout;
  std::function<T()> onTimeout;  // none: log the miss and give the default value
};

class TarvoHandler {
public:
  explicit TarvoHandler(Timers& timers = systemTimers(), TarvoMessage& messages = tarvoMessage());
  virtual ~TarvoHandler();
  TarvoHandler(const TarvoHandler&) = delete;
  TarvoHandler& operator=(const TarvoHandler&) = delete;

  // Writes one request line (a line feed is added by the transport).
  virtual void sendMessage(const std::string& text) = 0;

  // T is std::string (default ""), bool (default false) or Json (default null).
  template <class T>
  void invoke(ActionMethod method, InvokeOptions<T> options, std::function<void(T)> done);

  // Every received line, already read as an ActionResult.
  void handleResult(const ActionResult& result);
  // One raw line from the core (without its line end): decoded as UTF-8 with malformed
  // sequences replaced, trimmed, read as an ActionResult and handled. False when the line is
  // not a result (logged; the connection stays open).
  bool handleLine(std::string_view raw);

  std::size_t pendingCount() const { return m_pending.size(); }
  Timers& timers() { return m_timers; }

protected:
  void invokeJson(ActionMethod method, Json data, Json defaultValue, std::chrono::milliseconds timeout,
                  std::function<bool(const Json&)> accepts, std::function<Json()> onTimeout,
                  std::function<void(Json)> done);

private:
  struct Pending;
  Timers& m_timers;
  TarvoMessage& m_messages;
  std::map<std::string, std::shared_ptr<Pending>> m_pending;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

std::chrono::milliseconds defaultTimeout(ActionMethod m);

template <class T>
void TarvoHandler::invoke(ActionMethod method, InvokeOptions<T> options, std::function<void(T)> done) {
  Json defaultValue;
  std::function<bool(const Json&)> accepts;
  if constexpr (std::is_same_v<T, std::string>) {
    defaultValue = "";
    accepts = [](const Json& j) { return j.is_string(); };
  } else if constexpr (std::is_same_v<T, bool>) {
    defaultValue = false;
    accepts = [](const Json& j) { return j.is_boolean(); };
  } else {
    static_assert(std::is_same_v<T, Json>, "invoke takes std::string, bool or Json");
    defaultValue = nullptr;
    accepts = [](const Json&) { return true; };
  }
  std::function<Json()> onTimeout;
  if (options.onTimeout) {
    onTimeout = [f = options.onTimeout]() { return Json(f()); };
  }
  invokeJson(method, std::move(options.data), std::move(defaultValue),
             options.timeout.value_or(defaultTimeout(method)), std::move(accepts), std::move(onTimeout),
             [done = std::move(done)](Json j) { done(j.template get<T>()); });
}

}  // namespace lunvo::app
