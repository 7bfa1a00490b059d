/*
 * Runs a VMess server behind a shared front. Listener::New builds one Service from the settings
 * and gives the front a callback that starts HandleConn for a connection. HandleConn authenticates
 * the request, wraps the connection in a ServerConn and passes it on by command. The callback and
 * HandleConn hold the Service by shared pointer, so it outlives a Listener destroyed while
 * connections run. The user list is filled before the front exists and only read afterwards,
 * without a lock.
 */
#include "listener/sing_vmess/vmess.h"

#include <algorithm>

#include "listener/kit/drain.h"
#include "ntp/clock.h"
#include "transport/vmess/packet_addr.h"
#include "listener/handler/server_handler.h"

namespace lunvo::listener::sing_vmess {
namespace vm = transport::vmess;

namespace {

Addr destination(const vm::Request& r) {
  const std::string net = r.command == vm::kCmdUDP ? "udp" : "tcp";
  // A domain keeps its length byte in r.addr, so the name starts one byte in: 3,'a','.','b' gives
  // "a.b". DecodeHeaderPlain refuses an empty name, so size() - 1 is at least 1.
  if (r.addr_type == 2) {
    return Addr::Socks(std::string_view(reinterpret_cast<const char*>(r.addr.data()) + 1, r.addr.size() - 1), r.port, net);
  }
  return Addr::FromIp(net, IpAddr::FromSlice(std::span(r.addr.data(), r.addr.size())), r.port);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

}  // namespace

constexpr int64_t kMaxAlterIDs = 256;

Task<void> HandleConn(ServicePtr service, NetConnPtr conn) {
  auto acc = co_await ReadRequestHeader(*conn, service->Users, unixNow(), service->Replay,
                                       service->HasLegacy ? &service->Legacy : nullptr);
  if (!acc) {
    // Unknown user, replay, bad header: a prober gets no early close that would name VMess.
    co_await kit::DrainAfterFailedAuth(std::move(conn));
    co_return;
  }
  // The request is in: from here on the stream is the client's.
  (void)conn->SetDeadline(kNoDeadline);
  handler::ConnContext ctx;
  ctx.Additions = service->Additions;
  ctx.User = service->Users[acc->User].Name;
  // Must be read before conn is moved into the ServerConn below.
  const Addr src = conn->RemoteAddr();
  const vm::Request& req = acc->Request;
  auto stream = std::make_unique<ServerConn>(std::move(conn), req, acc->Legacy);
  // Has to come before destination(): a multiplexing request carries no address, so r.addr is
  // empty.
  if (req.command == vm::kCmdMux) {
    service->Handler->NewConnection(std::move(stream), src, Addr::Socks(handler::kMuxCoolDestination, 0), ctx);
    co_return;
  }
  const Addr dst = destination(req);
  if (req.command == vm::kCmdTCP) {
    service->Handler->NewConnection(std::move(stream), src, dst, ctx);
    co_return;
  }
  NetPacketConnPtr pc = std::make_unique<vm::DatagramStreamConn>(std::move(stream), dst);
  auto r = co_await service->Handler->NewPacketConnection(std::move(pc), src, dst, ctx);
  if (!r) service->Handler->NewError(r.error());
}

Result<std::shared_ptr<Listener>> Listener::New(const config::VmessServer& settings, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto h = handler::NewServerHandler(tunnel, constant::Type::Vmess, "DEFAULT-VMESS", std::move(additions), settings.MuxOption);
  if (!h) return Fail(h.error());
  auto service = std::make_shared<Service>();
  service->Handler = std::move(*h);
  // The shared handler already applies the listener's additions to every connection.
  for (const auto& u : settings.Users) {
    auto id = vm::ParseUUID(u.UUID);
    if (!id) return Fail(id.error());
    // Every legacy id costs a table of 261 hashes: the count is bounded.
    const int alter = int(std::clamp<int64_t>(u.AlterID, 0, kMaxAlterIDs));
    // The position in Users is the user's identity: Accepted::User and LegacyAuth::Match::User are
    // indexes into this vector.
    service->Users.push_back(MakeUserKey(u.Username, *id, alter));
    service->HasLegacy = service->HasLegacy || alter > 0;
  }
  auto front = ServerFront::New(FrontConfigOf(settings), tunnel, [service](NetConnPtr c) { return HandleConn(service, std::move(c)); });
  if (!front) return Fail(front.error());
  auto self = std::shared_ptr<Listener>(new Listener());
  self->settings_ = settings;
  self->service_ = std::move(service);
  self->front_ = std::move(*front);
  return self;
}

// Runs after an explicit Close() too, so the front must accept being closed twice. front_ is set
// here, as New creates the object only once the front has started.
Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return front_->AddrList(); }

Result<void> Listener::Close() { return front_->Close(); }

}  // namespace lunvo::listener::sing_vmess
