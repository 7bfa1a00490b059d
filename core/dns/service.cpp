/*
 * Builds the chain that answers a DNS message and runs messages through it. NewHandler chooses the
 * steps from the enhancer's mode; ServeMsg refuses a message without a question and enters the
 * chain at index 0. next runs step i and hands it i + 1, so a step either replies itself or calls
 * next to go further, and withResolver ends the chain. The DNSContext passed along records which
 * kind of answer was given. AnswersWithoutWaiting predicts the outcome without running the steps,
 * so its conditions have to change together with theirs.
 */
#include "dns/service.h"

#include <fmt/format.h>

#include "component/resolver/hosts.h"
#include "log/log.h"

namespace lunvo::dns {

namespace {

constexpr uint32_t kHostsTTL = 10;

bool debugOn() { return log::Level() <= log::LogLevel::Debug; }

// Makes m the reply to q with its own rcode kept, the authoritative and recursion-available
// flags set when asked.
void replyKeepingRcode(Msg& m, const Msg& q) {
  // Read before SetReply and put back after it, so a code such as name error from the upstream
  // still reaches the client.
  const uint16_t rc = m.hdr.rcode;
  m.SetReply(q);
  m.hdr.rcode = rc;
}

MsgPtr emptyAnswer(const Msg& q) { return std::make_shared<Msg>(HandleMsgWithEmptyAnswer(q)); }

}  // namespace

const Error& ErrNoQuestion() {
  static const Error& e = *new Error(Error::New("at least one question is required"));
  return e;
}

Msg ServerFailure(const Msg& query) {
  Msg r;
  r.SetReply(query);
  r.hdr.rcode = rcode::ServerFailure;
  return r;
}

HandlerPtr NewHandler(ResolverPtr resolver, ResolverEnhancerPtr enhancer) {
  std::vector<Handler::Step> steps;
  // A null enhancer counts as normal mode, so the fake-IP and mapping steps, which use enhancer_
  // unchecked, are added only when there is one.
  const auto mode = enhancer ? enhancer->Mode() : constant::DNSMode::Normal;
  // The order decides who wins: hosts entries come before fake addresses, and mapping sits next to
  // the resolver so that it sees real answers.
  if (enhancer && enhancer->UseHosts()) steps.push_back(Handler::Step::Hosts);
  if (mode == constant::DNSMode::FakeIP) steps.push_back(Handler::Step::FakeIP);
  if (mode != constant::DNSMode::Normal) steps.push_back(Handler::Step::Mapping);
  return std::make_shared<const Handler>(std::move(resolver), std::move(enhancer), std::move(steps));
}

bool Handler::AnswersWithoutWaiting(const Msg& m) const {
  if (m.question.empty()) return true;
  const Question& q = m.question[0];
  const std::string host(TrimDot(q.name));
  for (Step s : steps_) {
    // A due system hosts file would be read here: leave the question to the path that reads
    // it on the blocking pool.
    if (s == Step::Hosts && IsIPRequest(q) && !component::resolver::SystemHostsDue()) {
      auto hosts = component::resolver::DefaultHosts();
      // An alias whose end lies outside the table is not found here, as in withHosts, so it does
      // not count as an answer by itself.
      if (hosts && hosts->Search(host, q.qtype != type::A && q.qtype != type::AAAA).second) return true;
    }
    if (s == Step::FakeIP && !(enhancer_->Skipper() && enhancer_->Skipper()->ShouldSkipped(host))) {
      // Covers the empty replies too: withFakeIP ends HTTPS, SVCB and a family without a pool at
      // once.
      if (q.qtype == type::A || q.qtype == type::AAAA || q.qtype == type::SVCB || q.qtype == type::HTTPS) return true;
    }
  }
  if (!resolver_->IPv6() && q.qtype == type::AAAA) return true;
  return resolver_->HasCached(q);
}

Task<Result<MsgPtr>> Handler::Serve(context::DNSContext& ctx, MsgPtr m) const {
  co_return co_await next(0, ctx, std::move(m));
}

Task<Result<MsgPtr>> Handler::next(size_t i, context::DNSContext& ctx, MsgPtr m) const {
  if (i >= steps_.size()) co_return co_await withResolver(ctx, std::move(m));
  switch (steps_[i]) {
    case Step::Hosts: co_return co_await withHosts(i + 1, ctx, std::move(m));
    case Step::FakeIP: co_return co_await withFakeIP(i + 1, ctx, std::move(m));
    case Step::Mapping: co_return co_await withMapping(i + 1, ctx, std::move(m));
  }
  co_return co_await withResolver(ctx, std::move(m));
}

Task<Result<MsgPtr>> Handler::withHosts(size_t i, context::DNSContext& ctx, MsgPtr m) const {
  const Question q = m->question[0];
  if (!IsIPRequest(q)) co_return co_await next(i, ctx, std::move(m));
  const std::string host(TrimDot(q.name));
  const bool wantDomain = q.qtype != type::A && q.qtype != type::AAAA;
  co_await component::resolver::PrepareSystemHosts();
  auto hosts = component::resolver::DefaultHosts();
  auto [value, found] = hosts ? hosts->Search(host, wantDomain)
                              : std::pair<std::optional<component::resolver::HostValue>, bool>{};
  if (!found) {
    if (value && value->IsDomain) {
      // A chain that leaves the table: resolve its end and answer with the CNAME in front.
      auto copy = std::make_shared<Msg>(*m);
      copy->question[0].name = value->Domain + ".";
      auto r = co_await next(i, ctx, copy);
      // The reply was made for the copy, so the client's own id and question go back in. For
      // alias.example pointing to b.example, an A question yields the CNAME first, then
      // b.example's address.
      if (r) {
        (*r)->hdr.id = m->hdr.id;
        (*r)->question = m->question;
        (*r)->answer.insert((*r)->answer.begin(), NewCNAME(q.name, kHostsTTL, value->Domain + "."));
      }
      co_return r;
    }
    co_return co_await next(i, ctx, std::move(m));
  }
  auto reply = std::make_shared<Msg>(*m);
  auto* mapping = enhancer_ ? enhancer_->MappingCache() : nullptr;
  const WallTime expire = ProcessClock().Wall() + std::chrono::seconds(kHostsTTL);
  if (q.qtype == type::CNAME) {
    reply->answer.push_back(NewCNAME(q.name, kHostsTTL, value->Domain + "."));
  } else {
    for (const auto& ip : value->IPs) {
      const bool v4 = ip.Unmap().Is4();
      if ((q.qtype == type::A) != v4) continue;
      reply->answer.push_back(v4 ? NewA(q.name, kHostsTTL, ip) : NewAAAA(q.name, kHostsTTL, ip));
      if (mapping) mapping->SetWithExpire(ip, host, expire);
    }
  }
  ctx.SetType(std::string(context::DNSTypeHost));
  reply->SetReply(*m);
  reply->hdr.authoritative = true;
  reply->hdr.recursion_available = true;
  co_return reply;
}

Task<Result<MsgPtr>> Handler::withFakeIP(size_t i, context::DNSContext& ctx, MsgPtr m) const {
  const Question q = m->question[0];
  const std::string host(TrimDot(q.name));
  if (enhancer_->Skipper() && enhancer_->Skipper()->ShouldSkipped(host)) co_return co_await next(i, ctx, std::move(m));
  RR rr;
  switch (q.qtype) {
    case type::A:
      if (!enhancer_->Pool()) co_return emptyAnswer(*m);
      rr = NewA(q.name, 0, enhancer_->Pool()->Lookup(host));
      break;
    case type::AAAA:
      // No IPv6 pool means an empty success, not a pass to the next step, which could hand the
      // client the real IPv6 address.
      if (!enhancer_->Pool6()) co_return emptyAnswer(*m);
      rr = NewAAAA(q.name, 0, enhancer_->Pool6()->Lookup(host));
      break;
    case type::SVCB:
    case type::HTTPS:
      co_return emptyAnswer(*m);
    default:
      co_return co_await next(i, ctx, std::move(m));
  }
  auto reply = std::make_shared<Msg>(*m);
  reply->answer = {std::move(rr)};
  ctx.SetType(std::string(context::DNSTypeFakeIP));
  SetMsgTTL(*reply, enhancer_->FakeIPTTL());
  reply->SetReply(*m);
  reply->hdr.authoritative = true;
  reply->hdr.recursion_available = true;
  co_return reply;
}

Task<Result<MsgPtr>> Handler::withMapping(size_t i, context::DNSContext& ctx, MsgPtr m) const {
  const Question q = m->question[0];
  if (!IsIPRequest(q)) co_return co_await next(i, ctx, std::move(m));
  auto r = co_await next(i, ctx, m);
  if (!r) co_return r;
  auto* mapping = enhancer_->MappingCache();
  if (!mapping) co_return r;
  // The name asked here, not the record's owner, is stored, so addresses behind a CNAME lead back
  // to the question. After a hosts alias this is the alias's end, since withHosts passes on a
  // copy.
  const std::string host(TrimDot(q.name));
  const WallTime now = ProcessClock().Wall();
  for (const auto& rr : (*r)->answer) {
    const IpAddr ip = AddressOf(rr);
    if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
    // A TTL of 0 is kept as one second; otherwise the entry would expire at the moment it is
    // stored.
    const uint32_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
    mapping->SetWithExpire(ip.Unmap(), host, now + std::chrono::seconds(ttl));
  }
  co_return r;
}

Task<Result<MsgPtr>> Handler::withResolver(context::DNSContext& ctx, MsgPtr m) const {
  ctx.SetType(std::string(context::DNSTypeRaw));
  const Question q = m->question[0];
  if (!resolver_->IPv6() && q.qtype == type::AAAA) co_return emptyAnswer(*m);
  auto r = co_await resolver_->ExchangeContext(ctx, m);
  if (!r) {
    if (debugOn()) log::Debugln("[DNS Server] Exchange {} failed: {}", QuestionString(q), r.error().message());
    co_return r;
  }
  replyKeepingRcode(**r, *m);
  (*r)->hdr.authoritative = true;
  co_return r;
}

std::shared_ptr<Service> NewService(HandlerPtr handler) { return std::make_shared<Service>(std::move(handler)); }

Task<Result<MsgPtr>> Service::ServeMsg(Context ctx, MsgPtr m) {
  // The steps read question[0] without a check, so this has to come before Serve.
  if (!m || m->question.empty()) co_return std::unexpected(ErrNoQuestion());
  // Lives in this coroutine's frame and goes down the chain by reference, so Serve must be awaited
  // here.
  context::DNSContext dctx(ctx);
  co_return co_await handler_->Serve(dctx, std::move(m));
}

}  // namespace lunvo::dns
