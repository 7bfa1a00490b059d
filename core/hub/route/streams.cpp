// The live streams (logs, traffic, memory, connections) in their two forms: a WebSocket with
// our own handshake and the engine's frame codec, or an endless chunked HTTP body of JSON lines.

#include <charconv>
#include <ctime>

#include "common/net/helpers.h"
#include "hub/route/internal.h"
#include "log/log.h"
#include "statistic/statistic.h"
#include "transport/ws/ws_frame.h"
#include "tunnel/tunnel.h"

namespace lunvo::hub::route {
namespace {

using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<Exchange>;

// Changes only A to Z and leaves other bytes alone, so the result doesn't depend on the locale.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A refusal of the handshake: plain text with its length.
void refuse(Exchange& ex, http::status s, std::string_view msg) {
  ex.Text(s, std::string(msg));
}

// Where a stream writes its records: WebSocket text frames or HTTP chunks.
class Sink {
public:
  Sink(std::shared_ptr<RawConn> conn, bool ws) : conn_(std::move(conn)), ws_(ws) {}
  // The record is held by reference while the write is pending, so the caller must keep it alive
  // until the await ends. It must not be empty either: in the chunked form a size of zero would
  // mark the end of the body.
  Task<Result<void>> Send(const std::string& record) {
    if (ws_) co_return co_await WsWriteServerMessage(*conn_, 1, record);
    // A connection with a framed head delimits the body itself, so chunk sizes would end up inside
    // it as stray data.
    if (conn_->FramedHead()) {
      std::string copy = record;
      co_return co_await conn_->Write(std::move(copy));
    }
    // The chunk size is in hexadecimal and leaves out both line breaks: a 26-byte record goes out
    // as 1a, a line break, the record and another line break.
    std::string chunk = fmt::format("{:x}\r\n", record.size());
    chunk += record;
    chunk += "\r\n";
    co_return co_await conn_->Write(std::move(chunk));
  }
  void Close() { conn_->Close(); }

private:
  std::shared_ptr<RawConn> conn_;
  bool ws_;
};

// Chooses the stream form: an upgrade, or a 200 whose chunked body never ends.
Task<std::optional<Sink>> openStream(ExPtr ex) {
  // On nullopt the client has already been answered or the connection closed, so callers just
  // return.
  if (IsWebSocketRequest(*ex)) {
    auto conn = co_await WsUpgrade(ex);
    if (!conn) co_return std::nullopt;
    co_return Sink(conn, true);
  }
  auto conn = ex->takeOver();
  if (conn->FramedHead()) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    // This head bypasses the response object, so headers already set there would be lost. Browsers
    // need the allowed origin before a page may read the stream, and caches need Vary.
    for (const auto& f : ex->res)
      if (f.name() == http::field::vary || f.name() == http::field::access_control_allow_origin)
        headers.emplace_back(boost::beast::string_view(f.name_string()), boost::beast::string_view(f.value()));
    if (!conn->RespondHead(200, headers)) {
      conn->Close();
      co_return std::nullopt;
    }
    co_return Sink(conn, false);
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
  for (const auto& f : ex->res)
    if (f.name() == http::field::vary || f.name() == http::field::access_control_allow_origin)
      head += fmt::format("{}: {}\r\n", f.name_string(), f.value());
  head += "\r\n";
  auto w = co_await conn->Write(std::move(head));
  if (!w) {
    conn->Close();
    co_return std::nullopt;
  }
  co_return Sink(conn, false);
}

// The wait's result is dropped, so a wait cut short looks like a finished one; the loops learn of
// a lost client from their next send.
Task<void> sleepFor(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(use_result);
}

Task<void> traffic(ExPtr ex) {
  auto sink = co_await openStream(ex);
  if (!sink) co_return;
  auto& m = tunnel::TrafficManager();
  for (;;) {
    co_await sleepFor(std::chrono::seconds(1));
    const auto now = m.Now();
    const auto total = m.Total();
    const std::string rec = EncodeJSON(
        Json{{"up", now.first}, {"down", now.second}, {"upTotal", total.first}, {"downTotal", total.second}});
    auto r = co_await sink->Send(rec);
    if (!r) break;
  }
  sink->Close();
}

Task<void> memory(ExPtr ex) {
  auto sink = co_await openStream(ex);
  if (!sink) co_return;
  auto& m = tunnel::TrafficManager();
  bool first = true;
  for (;;) {
    co_await sleepFor(std::chrono::seconds(1));
    // The query goes through RunBlocking so that a slow one doesn't hold up other coroutines on
    // this executor.
    auto query = [&m] { return m.Memory(); };
    uint64_t inuse = co_await RunBlocking(std::move(query));
    if (first) inuse = 0;  // the first record reports nothing measured yet
    first = false;
    const std::string rec = EncodeJSON(Json{{"inuse", inuse}, {"oslimit", 0}});
    auto r = co_await sink->Send(rec);
    if (!r) break;
  }
  sink->Close();
}

// Matching is exact and case-sensitive, and a missing level means info. So "warning" is accepted,
// while "warn" yields nullopt.
std::optional<log::LogLevel> levelOf(std::string_view s) {
  if (s.empty() || s == "info") return log::LogLevel::Info;
  if (s == "debug") return log::LogLevel::Debug;
  if (s == "warning") return log::LogLevel::Warning;
  if (s == "error") return log::LogLevel::Error;
  if (s == "silent") return log::LogLevel::Silent;
  return std::nullopt;
}

std::string levelText(log::LogLevel l, bool structured) {
  if (structured && l == log::LogLevel::Warning) return "warn";
  switch (l) {
    case log::LogLevel::Debug: return "debug";
    case log::LogLevel::Info: return "info";
    case log::LogLevel::Warning: return "warning";
    case log::LogLevel::Error: return "error";
    case log::LogLevel::Silent: return "silent";
  }
  return "unknown";
}

// Moves events from the subscription into the client's queue without waiting: a full queue
// drops the event, so the subscription is always drained.
Task<void> forwardLogs(log::Subscription sub, std::shared_ptr<Channel<log::Event>> queue) {
  co_await QuietCancellation();
  for (;;) {
    auto got = co_await sub->async_receive(use_result);
    // A receive error ends the forwarding. Closing the queue afterwards passes the end on to
    // getLogs, which would otherwise wait for an event that can't come.
    if (std::get<0>(got)) break;
    queue->try_send(error_code{}, std::move(std::get<1>(got)));
  }
  queue->close();
}

// Two coroutines share the work: forwardLogs empties the subscription at full speed, while this
// one writes at the client's pace. A slow client therefore loses events instead of holding up the
// log.
Task<void> getLogs(ExPtr ex) {
  auto level = levelOf(ex->Query("level"));
  if (!level) {
    ex->Error(http::status::bad_request, "Body invalid");
    co_return;
  }
  const bool structured = ex->Query("format") == "structured";
  // Subscribed before the stream is opened: a client that has the reply head is sure to get
  // every event logged after it.
  auto sub = log::Subscribe();
  auto sink = co_await openStream(ex);
  if (!sink || !sub) {
    if (sub) log::UnSubscribe(*sub);
    if (sink) sink->Close();
    co_return;
  }
  auto exec = co_await asio::this_coro::executor;
  // Shared ownership, because the detached forwarder may still touch the queue after this
  // coroutine has returned. With 1024 events waiting, the next one is dropped.
  auto queue = std::make_shared<Channel<log::Event>>(exec, 1024);
  asio::co_spawn(exec, forwardLogs(*sub, queue), logOnError);
  for (;;) {
    auto got = co_await queue->async_receive(use_result);
    if (std::get<0>(got)) break;
    const log::Event ev = std::move(std::get<1>(got));
    // Filtering happens after the queue, so events below the level also take up slots in it. With
    // level=warning an info event is skipped here and an error passes; this relies on the levels
    // being ordered by severity.
    if (ev.LogLevel < *level) continue;
    Json rec;
    if (structured) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::localtime_r(&now, &tm);
      char buf[16];
      std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
      rec = Json{{"time", buf}, {"level", levelText(ev.LogLevel, true)}, {"message", ev.Payload},
                 {"fields", Json::array()}};
    } else {
      rec = Json{{"type", levelText(ev.LogLevel, false)}, {"payload", ev.Payload}};
    }
    const std::string text = EncodeJSON(rec);
    auto r = co_await sink->Send(text);
    if (!r) break;
  }
  // Reached both when a send fails and when the queue closes. Without unsubscribing, forwardLogs
  // would go on draining events for a client that has gone.
  log::UnSubscribe(*sub);
  sink->Close();
}

Task<void> getConnections(ExPtr ex) {
  auto& m = tunnel::TrafficManager();
  if (!IsWebSocketRequest(*ex)) {
    nlohmann::ordered_json j = m.GetSnapshot();
    ex->JSON(http::status::ok, j);
    co_return;
  }
  int64_t interval = 1000;
  // The interval is in milliseconds and must be a whole number with nothing after it: "500" is
  // accepted, while "5s" leaves p at the s, "0" fails the sign test and a value too big for 64
  // bits sets ec.
  if (auto text = ex->Query("interval"); !text.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A non-positive interval would spin; it is refused like a non-number.
    if (ec != std::errc{} || p != text.data() + text.size() || v <= 0) {
      ex->Error(http::status::bad_request, "Body invalid");
      co_return;
    }
    interval = v;
  }
  auto conn = co_await WsUpgrade(ex);
  if (!conn) co_return;
  std::string buf;
  for (;;) {
    // The first snapshot goes out at once, as the sleep comes at the end of the loop. buf has to
    // outlive the write, which only takes a view of it.
    nlohmann::ordered_json j = m.GetSnapshot();
    buf = EncodeJSON(j);
    auto r = co_await WsWriteServerMessage(*conn, 1, buf);
    if (!r) break;
    co_await sleepFor(std::chrono::milliseconds(interval));
  }
  conn->Close();
}

}  // namespace

bool IsWebSocketRequest(const Exchange& ex) { return ex.req[http::field::upgrade] == "websocket"; }

std::string WebSocketFrameHeader(uint8_t opcode, uint64_t n) {
  transport::ws::FrameHeader h;
  h.opcode = opcode;
  h.length = n;  // a server's frames go unmasked
  // The buffer gets its exact size first because the header is encoded in place. Unmasked headers
  // take 2 bytes for payloads up to 125, 4 up to 65535 and 10 beyond.
  std::string out(transport::ws::HeaderSize(n, false), '\0');
  transport::ws::EncodeHeader(std::as_writable_bytes(std::span(out)), h);
  return out;
}

// Header and payload are separate writes, so nothing else may write to this connection until both
// are done, or the frame would be torn. The memory behind the view must last at least until the
// header is written, when the payload is copied.
Task<Result<void>> WsWriteServerMessage(RawConn& conn, uint8_t opcode, std::string_view payload) {
  std::string header = WebSocketFrameHeader(opcode, payload.size());
  auto r = co_await conn.Write(std::move(header));
  if (!r) co_return r;
  std::string body(payload);
  co_return co_await conn.Write(std::move(body));
}

// The rest of the handshake for an HTTP/2 extended CONNECT (RFC 8441): HTTP/2 has no
// Connection header and no key; the version must still be 13, and the answer is a 200 whose
// stream then carries the frames.
static Task<std::shared_ptr<RawConn>> h2Accept(std::shared_ptr<Exchange> ex) {
  const std::string version(ex->req[http::field::sec_websocket_version]);
  if (version != "13") {
    // A wrong version such as 8 gets a 426 that names 13, so the client can try again; a missing
    // one gets a plain 400.
    if (!version.empty()) {
      ex->res.set(http::field::sec_websocket_version, "13");
      refuse(*ex, http::status::upgrade_required, "handshake error: bad Sec-WebSocket-Version header");
    } else {
      refuse(*ex, http::status::bad_request, "handshake error: bad Sec-WebSocket-Version header");
    }
    co_return nullptr;
  }
  auto conn = ex->takeOver();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : ex->res)
    if (f.name() == http::field::vary || f.name() == http::field::access_control_allow_origin)
      headers.emplace_back(boost::beast::string_view(f.name_string()), boost::beast::string_view(f.value()));
  if (!conn->RespondHead(200, headers)) {
    conn->Close();
    co_return nullptr;
  }
  co_return conn;
}

// Returns null once a refusal is sent or the connection closed, so callers have nothing left to
// answer. Refusals go out through ex, so the connection is taken over only when every check has
// passed.
Task<std::shared_ptr<RawConn>> WsUpgrade(std::shared_ptr<Exchange> ex) {
  const auto& req = ex->req;
  if (req.method() != http::verb::get) {
    refuse(*ex, http::status::method_not_allowed, "handshake error: bad HTTP request method");
    co_return nullptr;
  }
  if (req.version() < 11) {
    refuse(*ex, http::status::http_version_not_supported, "handshake error: bad HTTP protocol version");
    co_return nullptr;
  }
  if (req[http::field::host].empty()) {
    refuse(*ex, http::status::bad_request, "handshake error: bad Host header");
    co_return nullptr;
  }
  if (lowerAscii(req[http::field::upgrade]) != "websocket") {
    refuse(*ex, http::status::bad_request, "handshake error: bad Upgrade header");
    co_return nullptr;
  }
  // Must come before the Connection and key checks, which an HTTP/2 request would fail.
  if (ex->h2WebSocket) co_return co_await h2Accept(ex);
  const std::string connection(req[http::field::connection]);
  // The header may be a list, such as "keep-alive, Upgrade", so a search follows when the exact
  // comparison fails.
  if (connection != "Upgrade" && lowerAscii(connection).find("upgrade") == std::string::npos) {
    refuse(*ex, http::status::bad_request, "handshake error: bad Connection header");
    co_return nullptr;
  }
  const std::string key(req[http::field::sec_websocket_key]);
  // The key is 16 bytes in base64, which come to 24 characters with padding.
  if (key.size() != 24) {
    refuse(*ex, http::status::bad_request, "handshake error: bad Sec-WebSocket-Key header");
    co_return nullptr;
  }
  const std::string version(req[http::field::sec_websocket_version]);
  if (version != "13") {
    if (!version.empty()) {
      ex->res.set(http::field::sec_websocket_version, "13");
      refuse(*ex, http::status::upgrade_required, "handshake error: bad Sec-WebSocket-Version header");
    } else {
      refuse(*ex, http::status::bad_request, "handshake error: bad Sec-WebSocket-Version header");
    }
    co_return nullptr;
  }
  auto conn = ex->takeOver();
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // The accept value is derived from the client's key, which lets the client check that its
  // handshake was understood.
  head += "Sec-WebSocket-Accept: " + common::net::GetWebSocketSecAccept(key) + "\r\n\r\n";
  auto w = co_await conn->Write(std::move(head));
  if (!w) {
    conn->Close();
    co_return nullptr;
  }
  co_return conn;
}

void AddStreamRoutes(std::vector<RouteEntry>& r) {
  r.push_back({"GET", "/logs", getLogs});
  r.push_back({"GET", "/traffic", traffic});
  r.push_back({"GET", "/memory", memory});
  r.push_back({"GET", "/connections", getConnections});
}

}  // namespace lunvo::hub::route
