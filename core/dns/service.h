#pragma once
// The engine's DNS service: a chain of steps answers each message (static hosts, fake-IP,
// mapping, resolver), and the server exposes it over UDP and TCP on the configured address.

#include <memory>
#include <string>
#include <vector>

#include "common/base/atomic_shared_ptr.h"
#include "context/dns.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"

namespace lunvo::dns {

// "at least one question is required"
const Error& ErrNoQuestion();

// The composed chain: each step answers or passes the message on; the resolver step ends it.
class Handler {
public:
  enum class Step { Hosts, FakeIP, Mapping };
  Handler(ResolverPtr resolver, ResolverEnhancerPtr enhancer, std::vector<Step> steps)
      : resolver_(std::move(resolver)), enhancer_(std::move(enhancer)), steps_(std::move(steps)) {}
  // m has at least one question.
  Task<Result<MsgPtr>> Serve(context::DNSContext& ctx, MsgPtr m) const;
  const std::vector<Step>& Steps() const { return steps_; }
  // True when Serve will answer m from the hosts table, the fake-IP pool or the cache, without
  // waiting for an upstream (a server may then answer it in line).
  bool AnswersWithoutWaiting(const Msg& m) const;

private:
  Task<Result<MsgPtr>> next(size_t i, context::DNSContext& ctx, MsgPtr m) const;
  Task<Result<MsgPtr>> withHosts(size_t i, context::DNSContext& ctx, MsgPtr m) const;
  Task<Result<MsgPtr>> withFakeIP(size_t i, context::DNSContext& ctx, MsgPtr m) const;
  Task<Result<MsgPtr>> withMapping(size_t i, context::DNSContext& ctx, MsgPtr m) const;
  Task<Result<MsgPtr>> withResolver(context::DNSContext& ctx, MsgPtr m) const;

  ResolverPtr resolver_;
  ResolverEnhancerPtr enhancer_;
  std::vector<Step> steps_;
};
using HandlerPtr = std::shared_ptr<const Handler>;

// Hosts when the enhancer uses them, fake-IP in fake-ip mode, mapping outside normal mode.
HandlerPtr NewHandler(ResolverPtr resolver, ResolverEnhancerPtr enhancer);

class Service final : public component::resolver::Service {
public:
  explicit Service(HandlerPtr handler) : handler_(std::move(handler)) {}
  Task<Result<MsgPtr>> ServeMsg(Context ctx, MsgPtr m) override;
  const HandlerPtr& GetHandler() const { return handler_; }

private:
  HandlerPtr handler_;
};
std::shared_ptr<Service> NewService(HandlerPtr handler);

// The reply to an unanswerable query: its id and question, rcode server failure.
Msg ServerFailure(const Msg& query);

// Starts, replaces or stops the process's DNS server. The same address with a service only
// swaps the service; another address closes the old sockets first; an empty address or no
// service stops the server. A port that is empty or "0" starts nothing.
void ReCreateServer(const std::string& addr, component::resolver::ServicePtr service);
// The addresses the running server listens on (UDP, TCP); unset when none.
std::pair<AddrPort, AddrPort> ServerAddrsForTest();

}  // namespace lunvo::dns
