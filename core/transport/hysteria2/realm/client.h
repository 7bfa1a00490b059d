#pragma once
// The client of a realm rendezvous service, both roles: a Hysteria2 server behind NAT registers
// its realm with the addresses it sees for itself, keeps it alive with heartbeats, listens on the
// service's event stream and answers each "punch" with fresh addresses; a Hysteria2 client asks
// to connect and gets the server's addresses with the nonce and obfuscation key both ends punch
// with. The service's HTTP API: POST /v1/{id}, DELETE /v1/{id}, GET /v1/{id}/events,
// POST /v1/{id}/heartbeat, POST /v1/{id}/connect, POST /v1/{id}/connects/{nonce}.
//
// Every request runs over the caller's dial function (https wrapped in TLS from the settings)
// under the caller's context. A refusal of the service is an error whose APIErrorOf gives its
// status, code and message.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "component/http/client.h"
#include "component/http/url.h"
#include "component/tls/config.h"

namespace lunvo::transport::hysteria2::realm {

using Addresses = std::vector<std::string>;

struct ClientOptions {
  std::string ServerURL;  // base URL of the service: "https://host[:port][/prefix]" or "http://..."
  std::string Token;      // the realm token (register and connect)
  std::string RealmID;    // the realm name
  component::http::DialFunc Dial;                 // required
  std::optional<component::tls::Config> TLS;      // towards an https service
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);  // one request (not the event stream)
};

// What the service refused with: {"error": Code, "message": Message} under Status.
struct APIError {
  int Status = 0;
  std::string Code, Message;
};
// The refusal an error of this client carries; null for a transport failure.
const APIError* APIErrorOf(const Error& e);

// The data of a "punch" event and of a connect: the other side's addresses, the shared nonce
// (32 hexadecimal characters) and obfuscation key (64).
struct Punch {
  Addresses addresses;
  std::string nonce, obfs;
};
// Fresh random values in the API's form.
std::string NewNonce();
std::string NewObfsKey();

struct Event {
  std::string Kind;  // "punch", "heartbeat_ack", or what a newer service sends
  std::string Data;  // the JSON text
  std::optional<Punch> punch;  // a "punch" event's data
};

// One open event stream (GET /v1/{id}/events).
class EventStream {
public:
  virtual ~EventStream() = default;
  // The next event; errors::EOF_() when the service ended the stream (the session ended).
  virtual Task<Result<Event>> Next() = 0;
  virtual void Close() = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

struct Registration {
  std::string SessionID;
  int TTL = 0;  // seconds
};

class Client {
public:
  // Fails for a URL that does not parse, a scheme other than http/https, or no dial function.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  // The server's role.
  Task<Result<Registration>> Register(Context ctx, Addresses addresses);
  // Keeps the session alive; addresses, when given, replace the registered ones. The TTL.
  Task<Result<int>> Heartbeat(Context ctx, const std::string& session, std::optional<Addresses> addresses);
  Task<Result<void>> Deregister(Context ctx, const std::string& session);
  Task<Result<EventStreamPtr>> Events(Context ctx, const std::string& session);
  // Answers the connect waiting on nonce with the server's fresh addresses.
  Task<Result<void>> Answer(Context ctx, const std::string& session, const std::string& nonce, Addresses addresses);

  // The client's role: the server's addresses (its fresh answer, or what it registered when it
  // does not answer within the service's wait), with the nonce and key echoed.
  Task<Result<Punch>> Connect(Context ctx, Punch mine);

  const ClientOptions& Options() const { return opt_; }

private:
  Client(ClientOptions o, component::http::URL base);
  component::http::URL url(std::string_view leaf) const;
  Task<Result<component::http::Response>> call(Context ctx, std::string method, std::string_view leaf,
                                               std::string bearer, std::string body);

  ClientOptions opt_;
  component::http::URL base_;
  std::unique_ptr<component::http::Client> http_;
};
using ClientPtr = std::shared_ptr<Client>;

// How a registered server keeps going (defaults as the protocol's session TTL of 60 s asks).
struct ServeOptions {
  std::chrono::steady_clock::duration HeartbeatEvery = std::chrono::seconds(20);
  std::chrono::steady_clock::duration RetryAfter = std::chrono::seconds(5);
};
// The addresses to register and heartbeat with (a STUN discovery, or fixed ones).
using AddressSource = std::function<Task<Result<Addresses>>(Context)>;
// Called for every punch; gives the addresses to answer with (empty: no answer, so the client
// gets the registered ones), and is where the server starts punching towards punch.addresses.
using PunchHandler = std::function<Task<Addresses>(Punch)>;

// The server's whole life with the service until ctx ends: registers, heartbeats, reads events
// and answers punches (each in a task of its own); a lost stream is opened again, a lost session
// registered again, after RetryAfter. Deregisters when ctx ends. Fails only when the first
// registration is refused by the service (a wrong token, a taken name, a limit).
Task<Result<void>> Serve(Context ctx, ClientPtr client, AddressSource addresses, PunchHandler onPunch,
                         ServeOptions options = {});

}  // namespace lunvo::transport::hysteria2::realm
