#pragma once
// The realm rendezvous service's state and its HTTP/1.1 API, served over any accepted stream.
//
// A Hysteria2 server behind NAT registers a named realm with the addresses it sees for itself,
// keeps it alive with heartbeats and listens on a server-sent event stream; a client that knows
// the name asks to connect, the service pushes a "punch" event with the client's addresses, nonce
// and obfuscation key to the server, and hands the server's fresh answer back to the client. The
// service relays no traffic and keeps everything in memory.
//
// Bounds, since every request comes from outside: bodies of 4096 bytes, 8 addresses per list, 16
// queued events and 16 waiting connects per session, max-realms in total and max-realms-per-ip
// per client IP, 10 s for a request head. The one mutex is never held across a wait: events and
// connect answers are handed over without waiting (a full queue or slot refuses instead).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"
#include "common/regex/regex.h"

namespace lunvo::listener::hysteria2_realm {

inline constexpr std::string_view kDefaultRealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr int kSessionTTLSeconds = 60;

struct ServiceOptions {
  std::string Token;            // the realm token; empty accepts nobody
  int64_t MaxRealms = 65536;    // 0 or less: no limit
  int64_t MaxRealmsPerIP = 4;   // 0 or less: no limit
  std::string TrustedProxyHeader;
  std::string RealmNamePattern = std::string(kDefaultRealmNamePattern);  // empty: every name
};

// How long the service waits; the defaults are the protocol's, tests shorten them.
struct Timing {
  std::chrono::steady_clock::duration ConnectWait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration SweepEvery = std::chrono::seconds(1);
  std::chrono::steady_clock::duration HeaderTimeout = std::chrono::seconds(10);
};

// The two checks the API applies to request fields (exposed for the table tests).
// The address list: 1 to 8 "ip:port" entries (IPv6 in brackets); the first failure's text.
std::optional<std::string> CheckAddresses(const std::vector<std::string>& addrs);
// Exactly n hexadecimal characters; "<field> must be <n> hex characters" / "<field> must be valid hex".
std::optional<std::string> CheckHex(std::string_view field, std::string_view value, size_t n);
// The client IP of a request: the first entry of the trusted header's value when it is an IP
// (port dropped, IPv4-mapped written as IPv4), else the connection peer's host.
std::string ClientIP(std::string_view trustedHeaderValue, std::string_view peerHostPort);
// Equal texts, compared in time that does not depend on where they differ.
bool TokenEqual(std::string_view a, std::string_view b);

class Service : public std::enable_shared_from_this<Service> {
public:
  // Fails with "invalid realm name pattern %q: %v" when the pattern does not compile.
  static Result<std::shared_ptr<Service>> New(ServiceOptions options, Timing timing = {});
  ~Service();

  // Serves HTTP/1.1 requests on conn (keep-alive) until the peer leaves or a framing error.
  Task<void> ServeConn(NetConnPtr conn);
  // Ends the sessions whose expiry has passed (by the process clock); what the sweep runs.
  void Sweep();
  // Runs Sweep every Timing::SweepEvery until ctx ends or the service is gone (the task holds it
  // weakly, so it may start after the service was dropped).
  static Task<void> RunSweep(std::weak_ptr<Service> self, Context ctx);

  size_t RealmsForTest() const;

  struct Session;
  using SessionPtr = std::shared_ptr<Session>;
  struct Request;
  struct Reply;

private:
  Service(ServiceOptions o, Timing t, std::optional<common::regex::Regexp> pattern)
      : opt_(std::move(o)), timing_(t), pattern_(std::move(pattern)) {}

  Task<Reply> dispatch(Request& req, NetConn& conn, common::net::BufReader& r, bool& streamed);
  Reply registerRealm(const Request& req);
  Reply deregister(const Request& req);
  Reply heartbeat(const Request& req);
  Task<Reply> connect(const Request& req);
  Reply connectAnswer(const Request& req, const std::string& nonce);
  Task<bool> events(const Request& req, SessionPtr s, NetConn& conn, common::net::BufReader& r);

  // The live session of realm id that token names, else null (under mu_ inside).
  SessionPtr sessionFor(const std::string& id, const std::string& token);
  void endLocked(const SessionPtr& s);

  const ServiceOptions opt_;
  const Timing timing_;
  const std::optional<common::regex::Regexp> pattern_;
  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> realms_;    // guarded by mu_
  std::map<std::string, SessionPtr> sessions_;  // guarded by mu_; by SHA-256 of the session token
  std::map<std::string, int64_t> ipCounts_;     // guarded by mu_
};

}  // namespace lunvo::listener::hysteria2_realm
