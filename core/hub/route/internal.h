#pragma once
// The request and reply records the router hands to every handler, and the raw connection a
// streaming handler takes over.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <ctime>
#include <optional>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/base/async.h"
#include "hub/route/route.h"

namespace lunvo::hub::route {

namespace http = boost::beast::http;

// A connection taken over from the HTTP server: writes go straight to the socket.
class RawConn {
public:
  virtual ~RawConn() = default;
  virtual Task<Result<void>> Write(std::string data) = 0;
  virtual void Close() = 0;
  // An HTTP/2 stream sends its response head as a frame of its own; other connections have
  // none and the caller writes the head itself.
  virtual bool FramedHead() const { return false; }
  virtual Result<void> RespondHead(int /*status*/, const std::vector<std::pair<std::string, std::string>>& /*headers*/) {
    return std::unexpected(Error::New("not an HTTP/2 stream"));
  }
};

struct Exchange {
  http::request<http::string_body> req;
  std::string path;                           // the raw path, without the query
  std::map<std::string, std::string> query;   // decoded query parameters (first value wins)
  std::map<std::string, std::string> params;  // one-segment path parameters, raw
  bool tls = false;
  // Came through the Unix socket: no web page can reach it, so the Host check does not apply.
  bool unixSocket = false;
  // The peer is the far end of one of the engine's own outbound connections.
  bool relayed = false;
  // The peer's address is a loopback one (TCP and TLS; false on the Unix socket).
  bool loopbackPeer = false;
  // Ends when the client goes away (or the request is done).
  Context ctx;
  // An HTTP/2 extended CONNECT with ":protocol" websocket (RFC 8441), seen as an upgrade request.
  bool h2WebSocket = false;
  // HTTP/1.x: the first Authorization field's value as sent. The head parser trims trailing
  // blanks, and a secret compared byte for byte must keep them (HTTP/2 values arrive as sent).
  std::optional<std::string> authorization;

  http::response<http::string_body> res;
  bool replied = false;
  // Set by a handler that took the connection over; the server then forgets the socket.
  std::function<std::shared_ptr<RawConn>()> takeOver;
  bool tookOver = false;

  std::string Header(http::field f) const { return std::string(req[f]); }
  std::string Header(std::string_view name) const { return std::string(req[name]); }
  std::string Query(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  }
  bool HasQuery(const std::string& k) const { return query.contains(k); }

  void JSON(http::status s, const nlohmann::ordered_json& v);
  void Error(http::status s, std::string_view message);
  void Text(http::status s, std::string body);
  void NoContent();
};

using Handler = std::function<Task<void>(std::shared_ptr<Exchange>)>;

struct RouteEntry {
  std::string method;  // "" = any method
  std::string pattern; // segments; "{x}" matches one segment, a final "*" the rest
  Handler handler;
};

// The handler tables, built per router.
void AddControlRoutes(std::vector<RouteEntry>& routes, const Config& cfg);
Handler DohHandler();

// Upgrades to a WebSocket or writes the refusal; nullptr when refused.
Task<std::shared_ptr<RawConn>> WsUpgrade(std::shared_ptr<Exchange> ex);
Task<Result<void>> WsWriteServerMessage(RawConn& conn, uint8_t opcode, std::string_view payload);
bool IsWebSocketRequest(const Exchange& ex);

std::shared_ptr<Engine> CurrentEngine();

// How long a restart waits after its reply, so that the reply reaches the client first.
inline constexpr std::chrono::milliseconds kRestartDelay{200};
// Runs act on the blocking pool once delay has passed on a timer of control (the runtime's
// control executor); the restart and the upgrade hand the new executable's start to it.
void ScheduleAfter(asio::any_io_executor control, std::chrono::milliseconds delay, std::function<void()> act);

// Readers of what a request carries, each over outside text.
// Query parameters: "+" is a blank, a pair with a broken escape is dropped, the first value of
// a key wins.
std::map<std::string, std::string> parseQuery(std::string_view q);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing for any other text.
std::optional<std::time_t> parseHttpDate(const std::string& s);
// The byte ranges of a "Range" header against a file of size bytes, each [first, last], the
// ones lying wholly past the end dropped. nullopt when the header is not one this server
// serves (another unit, a malformed range): then the whole file goes out. An empty list means
// nothing of it lies inside the file (416).
struct ByteRange {
  uint64_t first = 0, last = 0;
};
std::optional<std::vector<ByteRange>> parseRanges(std::string_view h, uint64_t size);

}  // namespace lunvo::hub::route
