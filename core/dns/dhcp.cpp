/*
 * Passes DNS questions to the servers that DHCP names for one interface. ExchangeContext first
 * awaits Resolve, where invalidate decides under lock_ whether a lookup is due; lookupTask then
 * runs as its own coroutine, stores servers or an error and wakes the questions waiting on done_.
 * Questions that arrive during a refresh are answered from what is already stored, so they wait
 * only when neither servers nor an error is known.
 */
#include "dns/dhcp.h"

#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/config.h"
#include "dns/resolver.h"

namespace lunvo::dns {

namespace {

Result<Prefix> systemIfaceAddr(const std::string& name) {
  auto ifc = component::iface::ResolveInterface(name);
  if (!ifc) return std::unexpected(ifc.error());
  return (*ifc)->PickIPv4Addr(IpAddr());
}

Task<Result<void>> waitEvent(common::net::deadline::EventPtr ev) {
  co_await QuietCancellation();
  co_await ev->Wait();
  co_return Result<void>{};
}

}  // namespace

DhcpClient::DhcpClient(std::string ifaceName, Hooks hooks) : ifaceName_(std::move(ifaceName)), hooks_(std::move(hooks)) {
  if (!hooks_.ifaceAddr) hooks_.ifaceAddr = systemIfaceAddr;
  if (!hooks_.lookup) hooks_.lookup = component::dhcp::ResolveDNSFromDHCP;
}

std::string DhcpClient::Address() const {
  std::lock_guard lk(lock_);
  std::string out;
  if (!clients_) return out;
  for (const auto& c : *clients_) {
    if (!out.empty()) out += ",";
    out += c->Address();
  }
  return out;
}

void DhcpClient::ResetConnection() {
  // Works on a copy so that lock_ is not held while the clients reset.
  DnsClients clients;
  {
    std::lock_guard lk(lock_);
    if (clients_) clients = *clients_;
  }
  for (const auto& c : clients) c->ResetConnection();
}

Result<bool> DhcpClient::invalidate() {
  const MonoTime now = ProcessClock().Mono();
  if (now < ifaceInvalidate_) return false;
  // Moved on before the check, so a failing check also waits 20 s for its next try.
  ifaceInvalidate_ = now + kDhcpIfaceCheckInterval;
  auto addr = hooks_.ifaceAddr(ifaceName_);
  if (!addr) return std::unexpected(addr.error());
  // The interface is back: an earlier failed check no longer speaks for it.
  ifaceErr_ = Error();
  // ifaceAddr_ starts empty and so differs from the first address found. The hour counts from the
  // lookup's start, whatever its outcome: after one at t=0 the next is due on the first check from
  // t=3600 on.
  if (now >= dnsInvalidate_ || ifaceAddr_ != *addr) {
    dnsInvalidate_ = now + kDhcpLookupInterval;
    ifaceAddr_ = *addr;
    // A set done_ means a lookup is running, and a second one is not started beside it.
    return done_ == nullptr;
  }
  return false;
}

Task<Result<DnsClients>> DhcpClient::Resolve(Context ctx) {
  co_await QuietCancellation();
  const auto ex = co_await asio::this_coro::executor;
  bool start = false;
  {
    std::lock_guard lk(lock_);
    auto due = invalidate();
    if (!due) {
      ifaceErr_ = due.error();
    } else if (*due) {
      // Set under the same lock as the decision, so a question that comes next finds the event to
      // wait on.
      done_ = std::make_shared<common::net::deadline::Event>(ex);
      start = true;
    }
  }
  // Spawned outside the lock: the task may start inline and take the lock itself.
  if (start) asio::co_spawn(ex, lookupTask(shared_from_this()), logOnError);
  for (;;) {
    std::optional<DnsClients> clients;
    Error err;
    common::net::deadline::EventPtr done;
    {
      std::lock_guard lk(lock_);
      clients = clients_;
      err = ifaceErr_ ? ifaceErr_ : err_;
      done = done_;
    }
    if (err) co_return std::unexpected(err);
    if (clients) co_return std::move(*clients);
    // Nothing learned, nothing failed and no lookup running cannot follow from the rules
    // above; answer rather than wait forever should it ever happen.
    if (!done) co_return Fail("dhcp: no lookup is running");
    auto wait = waitEvent(done);
    // The caller's context ends this wait only; the lookup runs under its own.
    auto waited = co_await WithContext(ctx, std::move(wait));
    if (!waited) co_return std::unexpected(waited.error());
  }
}

Task<void> DhcpClient::lookupTask(std::shared_ptr<DhcpClient> self) {
  co_await QuietCancellation();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDhcpLookupTimeout);
  auto ips = co_await self->hooks_.lookup(ctx, self->ifaceName_);
  std::optional<DnsClients> clients;
  Error err;
  if (ips) {
    std::vector<NameServer> servers;
    for (const auto& ip : *ips) {
      NameServer ns;
      ns.Addr = JoinHostPort(ip.Unmap().String(), "53");
      // A name that is no proxy makes the DNS dialer bind to that interface.
      ns.ProxyName = self->ifaceName_;
      servers.push_back(std::move(ns));
    }
    clients = transform(servers, nullptr);
  } else {
    err = ips.error();
  }
  std::lock_guard lk(self->lock_);
  // A failed lookup clears the old servers too, since clients is empty then.
  self->clients_ = std::move(clients);
  self->err_ = err;
  self->ifaceErr_ = Error();
  // Waiters hold their own copy of the event and reread the state once lock_ is free.
  if (self->done_) self->done_->Set();
  self->done_ = nullptr;
}

Task<Result<MsgPtr>> DhcpClient::ExchangeContext(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  auto clients = co_await Resolve(ctx);
  if (!clients) co_return std::unexpected(clients.error());
  auto r = co_await BatchExchange(ctx, std::move(*clients), std::move(query));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->msg);
}

}  // namespace lunvo::dns
