#pragma once
// The engine's HTTP/1.1 client. It speaks over whatever stream its dial function gives (a
// proxied connection, an in-memory pipe into the dispatcher, a plain socket), wraps https in
// TLS built from the engine's TLS settings, keeps idle connections for reuse, and bounds each
// request by a total time-out. Used by the URL test, DNS over HTTPS and the content fetcher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/netconn.h"
#include "component/http/response_head.h"
#include "component/http/url.h"
#include "component/tls/config.h"

namespace lunvo::component::http {

struct Request {
  std::string Method = "GET";
  URL Url;
  Header Headers;
  std::string Body;
  // The Host header to send; empty: the URL's host (a reverse proxy keeps its client's).
  std::string Host;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  std::string Body;  // empty for HEAD
  // The first value of a header, compared without regard to case; "" when absent.
  std::string Get(std::string_view name) const;
};

// Opens the stream to address ("host:port") for network "tcp".
using DialFunc = std::function<Task<Result<NetConnPtr>>(Context ctx, std::string network, std::string address)>;

struct ClientOptions {
  DialFunc Dial;
  // For https: the settings to complete with the URL's host as ServerName (when empty). An
  // absent value means default settings.
  std::optional<tls::Config> TLS;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);  // whole request; 0: none
  std::chrono::nanoseconds TLSHandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleConnTimeout = std::chrono::seconds(90);
  size_t MaxIdleConns = 100;
  bool FollowRedirects = true;  // up to 10
  size_t MaxBodySize = 64 << 20;
};

class Client {
public:
  explicit Client(ClientOptions options) : opt_(std::move(options)) {}
  ~Client() { CloseIdleConnections(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response. A 3xx answer is the final response unless
  // redirects are followed.
  Task<Result<Response>> Do(Context ctx, Request req);
  void CloseIdleConnections();

private:
  struct Idle {
    NetConnPtr conn;
    std::chrono::steady_clock::time_point since;
  };
  Task<Result<Response>> roundTrip(Context ctx, const Request& req);
  Task<Result<NetConnPtr>> connect(Context ctx, const URL& u);
  NetConnPtr takeIdle(const std::string& key);
  void putIdle(const std::string& key, NetConnPtr conn);

  ClientOptions opt_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
};

// A failure while reading a response's body, after its head arrived: the same error (text,
// chain and kind unchanged), marked so that a caller can tell it from a request that failed.
Error BodyReadError(Error e);
bool IsBodyReadError(const Error& e);

// The port of a URL: its own, else 80 for http and 443 for https; empty for other schemes.
std::string DefaultPort(const URL& u);

}  // namespace lunvo::component::http
