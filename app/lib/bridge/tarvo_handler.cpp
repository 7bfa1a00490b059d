/*
 * Turns requests into lines for the core, and lines from the core into completed requests or
 * listener calls. invokeJson files a Pending under a fresh id before it sends; handleLine parses a
 * raw line and hands it to handleResult, which looks that id up in m_pending. A push goes to
 * TarvoMessage::addMessage instead, which decodes the JSON text inside it and calls the listeners
 * in the order they were added. No lock guards m_pending or m_listeners, so calls belong on one
 * thread.
 */
#include "bridge/tarvo_handler.h"

#include <algorithm>

#include <QString>

#include "common/json_scan.h"
#include "common/other.h"
#include "common/timing.h"
#include "platform/log.h"

namespace lunvo::app {

void TarvoMessage::addListener(AppMessageListener* listener) { m_listeners.push_back(listener); }

// remove() moves the kept pointers forward and erase() cuts the tail, so a listener added twice is
// gone after one call and an unknown one changes nothing. The list does not own its listeners:
// each must be removed before it is destroyed.
void TarvoMessage::removeListener(AppMessageListener* listener) {
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void TarvoMessage::addMessage(const std::string& text) {
  if (text.empty()) { return; }
  auto j = json::parseFast(text);
  if (!j) {
    commonPrint().error("core push dropped: " + j.error());
    return;
  }
  auto m = AppMessage::fromJson(std::move(*j));
  if (!m) {
    commonPrint().error("core push dropped: " + m.error());
    return;
  }
  // Decode once, then hand the same record to every listener.
  try {
    switch (m->type) {
      case AppMessageType::log: {
        auto log = Log::fromJson(m->data);
        if (!log) { throw JsonError(log.error()); }
        // Loops over a copy, so a callback may add or remove listeners without breaking the
        // iteration. A listener removed before its turn still gets this push and must outlive it.
        for (auto* l : std::vector(m_listeners)) { l->onLog(*log); }
        break;
      }
      case AppMessageType::delay: {
        auto d = Delay::fromJson(m->data);
        if (!d) { throw JsonError(d.error()); }
        for (auto* l : std::vector(m_listeners)) { l->onDelay(*d); }
        break;
      }
      case AppMessageType::request: {
        Connection c = Connection::fromJsonOrThrow(m->data);
        for (auto* l : std::vector(m_listeners)) { l->onRequest(c); }
        break;
      }
      case AppMessageType::loaded: {
        if (!m->data.is_string()) { throw JsonError("loaded: expected a provider name"); }
        std::string name = m->data.get<std::string>();
        for (auto* l : std::vector(m_listeners)) { l->onLoaded(name); }
        break;
      }
    }
  } catch (const std::exception& e) {
    // A failing listener stops this push for the listeners after it, as does a bad payload.
    commonPrint().error(std::string("core push dropped: ") + e.what());
  }
}

TarvoMessage& tarvoMessage() {
  static TarvoMessage m;
  return m;
}

// Text methods must carry a JSON string even where the content is a number: a getMemory reply of
// 42 is dropped, while "42" passes. Methods not listed get no check by kind.
ReplyKind replyKind(ActionMethod m) {
  switch (m) {
    case ActionMethod::message:
    case ActionMethod::validateConfig:
    case ActionMethod::updateConfig:
    case ActionMethod::getProxies:
    case ActionMethod::changeProxy:
    case ActionMethod::getTraffic:
    case ActionMethod::getTotalTraffic:
    case ActionMethod::asyncTestDelay:
    case ActionMethod::getConnections:
    case ActionMethod::getExternalProviders:
    case ActionMethod::getExternalProvider:
    case ActionMethod::updateGeoData:
    case ActionMethod::updateExternalProvider:
    case ActionMethod::sideLoadExternalProvider:
    case ActionMethod::getCountryCode:
    case ActionMethod::getMemory:
      return ReplyKind::text;
    case ActionMethod::initTarvo:
    case ActionMethod::getIsInit:
    case ActionMethod::shutdown:
    case ActionMethod::resetTraffic:
    case ActionMethod::closeConnections:
    case ActionMethod::closeConnection:
    case ActionMethod::startListener:
    case ActionMethod::stopListener:
    case ActionMethod::setState:
      return ReplyKind::boolean;
    default:
      return ReplyKind::unchanged;
  }
}

std::chrono::milliseconds defaultTimeout(ActionMethod m) {
  using namespace std::chrono_literals;
  switch (m) {
    case ActionMethod::getProxies: return 5s;
    case ActionMethod::asyncTestDelay: return 6s;
    case ActionMethod::updateGeoData: return 60s;
    case ActionMethod::updateConfig: return 120s;
    default: return 30s;
  }
}

// Held by shared pointer, so handleResult can go on using an entry even if completing it leads to
// the map entry being erased.
struct TarvoHandler::Pending {
  Completer<Json> completer;
  std::function<bool(const Json&)> accepts;
};

TarvoHandler::TarvoHandler(Timers& timers, TarvoMessage& messages) : m_timers(timers), m_messages(messages) {}

TarvoHandler::~TarvoHandler() { *m_alive = false; }

void TarvoHandler::invokeJson(ActionMethod method, Json data, Json defaultValue, std::chrono::milliseconds timeout,
                              std::function<bool(const Json&)> accepts, std::function<Json()> onTimeout,
                              std::function<void(Json)> done) {
  std::string id = std::string(enumName(method)) + "#" + other::id(m_timers.now());
  auto pending = std::make_shared<Pending>();
  pending->accepts = std::move(accepts);
  // Filed before the send, since a transport that answers from within sendMessage would otherwise
  // find no entry.
  m_pending[id] = pending;
  if (!onTimeout) {
    // Takes its own copy of defaultValue, because the Action built below moves the original away.
    onTimeout = [id, defaultValue]() {
      commonPrint().log("内核无响应: " + id + " 调用超时, 已回退默认值");
      return defaultValue;
    };
  }
  Action action{method, std::move(data), std::move(defaultValue), id};
  std::weak_ptr<bool> alive = m_alive;
  safeFuture<Json>(
      m_timers, pending->completer, timeout,
      [this, alive, id]() {
        // The weak pointer expires with the handler, so a clean-up that runs later does not touch
        // a destroyed map.
        if (alive.lock()) { m_pending.erase(id); }
      },
      std::move(onTimeout), std::move(done));
  sendMessage(action.toJson().dump());
}

namespace {
bool isAscii(std::string_view s) {
  // Where char is signed, the byte 0xE9 would be negative and pass as below 0x80; the cast makes
  // it 233.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
}  // namespace

bool TarvoHandler::handleLine(std::string_view raw) {
  std::string text;
  if (isAscii(raw)) {
    // The common case needs no round trip through UTF-16.
    auto b = raw.find_first_not_of(" \t\r\n\f\v");
    auto e = raw.find_last_not_of(" \t\r\n\f\v");
    // For "  {}\r" b is 2 and e is 3, so the two characters "{}" remain. A blank line gives an
    // empty text and is refused below without a log entry.
    text = b == std::string_view::npos ? std::string() : std::string(raw.substr(b, e - b + 1));
  } else {
    text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).trimmed().toStdString();
  }
  if (text.empty()) { return false; }
  // Lines and the pushes inside them are read without the full parser wherever that is exact.
  auto j = json::parseFast(text);
  if (!j || !j->is_object()) {
    commonPrint().error("core line is not a JSON object");
    return false;
  }
  auto r = ActionResult::fromJson(std::move(*j));
  if (!r) {
    commonPrint().error("core line is not a result: " + r.error());
    return false;
  }
  handleResult(*r);
  return true;
}

void TarvoHandler::handleResult(const ActionResult& result) {
  std::shared_ptr<Pending> pending;
  if (result.id) {
    auto it = m_pending.find(*result.id);
    if (it != m_pending.end()) { pending = it->second; }
  }
  std::string id = result.id.value_or("");
  if (result.method == ActionMethod::message) {
    // Checked first because get_ref throws on a value that is not a string, and nothing here
    // catches it.
    if (!result.data.is_string()) {
      commonPrint().error("core reply of the wrong shape: " + id);
      return;
    }
    m_messages.addMessage(result.data.get_ref<const std::string&>());
    if (pending) { pending->completer.complete(true); }
    return;
  }
  if (!pending) { return; }
  const Json& data = result.data;
  bool shapeOk = true;
  switch (replyKind(result.method)) {
    case ReplyKind::text: shapeOk = data.is_string(); break;
    case ReplyKind::boolean: shapeOk = data.is_boolean(); break;
    case ReplyKind::unchanged: break;
  }
  // The order matters: complete() comes last, so a reply of the wrong shape does not settle the
  // request, which can still time out to its fallback. replyKind judges by the method named in the
  // reply, accepts by the type the caller asked for; the caller's get<T>() relies on the latter.
  if (!shapeOk || !pending->accepts(data) || !pending->completer.complete(data)) {
    commonPrint().error("core reply dropped: " + id);
  }
}

}  // namespace lunvo::app
