/*
 * Answers DNS messages from a cache or from racing upstream clients, and builds the address and
 * ECH lookups on that one exchange. A miss goes through a group keyed by the question, where one
 * detached exchange picks the clients, races them and stores a copy of the answer, while callers
 * wait on channels. A caller that gives up leaves the exchange running, so its answer can still
 * reach the cache. Background coroutines hold a shared_ptr to the resolver, so a Resolver must be
 * owned by one before its first exchange.
 */
#include "dns/resolver.h"

#include <ctime>
#include <variant>

#include <fmt/format.h>

#include "common/picker/picker.h"
#include "dns/exchange.h"
#include "log/log.h"

namespace lunvo::dns {

namespace {

constexpr auto kLimit = std::chrono::seconds(5);
// Tags the error of a failed per-question exchange with its attempt number (the detail).
constexpr int kAttemptTag = 0;

bool debugOn() { return log::Level() <= log::LogLevel::Debug; }

// Numbers count from 0: the first failure carries 0, and an error without the tag or its detail
// reads as 0 too, so it still qualifies for another attempt.
int attemptOf(const Error& err) {
  Error tagged = err.FindTag(&kAttemptTag);
  if (!tagged || !tagged.Detail()) return 0;
  return *static_cast<const int*>(tagged.Detail().get());
}

std::string localTime(WallTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Error errNoQuestion() {
  static const Error& e = *new Error(Error::New("should have one question at least"));
  return e;
}
Error errNoECH() {
  static const Error& e = *new Error(Error::New("no ECH config found in DNS records"));
  return e;
}

Task<Result<MsgPtr>> attemptOne(DnsClientPtr c, Context ctx, MsgPtr query, std::string domain,
                                std::string qtype) {
  if (debugOn()) log::Debugln("[DNS] resolve {} {} from {}", domain, qtype, c->Address());
  auto r = co_await c->ExchangeContext(ctx, query);
  if (!r) co_return std::unexpected(r.error());
  const uint16_t rc = (*r)->hdr.rcode;
  // Turned into an error so that a slower client can still win the race; other codes such as
  // NXDOMAIN pass as a valid answer.
  if (rc == rcode::ServerFailure || rc == rcode::Refused) {
    co_return std::unexpected(Error::New("server failure: " + RcodeString(rc)));
  }
  if (debugOn()) log::Debugln("[DNS] {} --> {} from {}", domain, MsgToLogString(**r), c->Address());
  co_return std::move(*r);
}

}  // namespace

const Error& ErrAllFailed() {
  static const Error& e = *new Error(Error::New("all DNS requests failed"));
  return e;
}

Task<Result<BatchResult>> BatchExchange(Context ctx, DnsClients clients, MsgPtr query) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  auto made = common::picker::Picker<MsgPtr>::WithTimeout(ex, ctx, kLimit);
  auto picker = made.first;
  Context pctx = made.second;
  std::string domain, qtype;
  if (!query->question.empty()) {
    domain = std::string(TrimDot(query->question[0].name));
    qtype = TypeString(query->question[0].qtype);
  }
  for (const auto& c : clients) {
    // Clients earlier in the list have already been started and lose to this one; later ones are
    // not asked. The call takes ctx because the picker that pctx belongs to has just been closed.
    if (c->IsRcodeClient()) {
      picker->Close();
      auto r = co_await c->ExchangeContext(ctx, query);
      if (!r) co_return std::unexpected(r.error());
      co_return BatchResult{std::move(*r), false};
    }
    picker->Go([c, pctx, query, domain, qtype] { return attemptOne(c, pctx, query, domain, qtype); });
  }
  MsgPtr res = co_await picker->Wait();
  if (res) co_return BatchResult{std::move(res), true};
  Error first = picker->Error();
  if (!first) co_return std::unexpected(ErrAllFailed());
  co_return std::unexpected(Error::Wrap(
      fmt::format("{}, first error: {}", ErrAllFailed().message(), first.message()),
      Error::Join({ErrAllFailed(), first})));
}

// An absent cache or policy list is replaced here, which is why the other methods dereference
// cache_ and policy_ without a null check.
Resolver::Resolver(Options opt)
    : ipv6_(opt.ipv6),
      ipv6_timeout_(opt.ipv6_timeout),
      main_(std::move(opt.main)),
      fallback_(std::move(opt.fallback)),
      fallback_domain_filters_(std::move(opt.fallback_domain_filters)),
      fallback_ip_filters_(std::move(opt.fallback_ip_filters)),
      cache_(opt.cache ? std::move(opt.cache) : NewCache("", 0)),
      policy_(opt.policy ? std::move(opt.policy) : std::make_shared<const std::vector<DnsPolicyPtr>>()),
      default_resolver_(std::move(opt.default_resolver)) {}

const std::vector<DnsPolicyPtr>& Resolver::Policy() const { return *policy_; }

// True means that main_ has at least one client, false that it is empty; read it by this and not
// by its name.
bool Resolver::Invalid() const { return !main_.empty(); }

bool Resolver::HasCached(const Question& q) const {
  return cache_->Contains(QuestionString(q));
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (default_resolver_) default_resolver_->ResetConnection();
}

Task<Result<MsgPtr>> Resolver::ExchangeContext(Context ctx, MsgPtr m) {
  co_await QuietCancellation();
  if (!m || m->question.empty()) co_return std::unexpected(errNoQuestion());
  const Question& q = m->question[0];
  const std::string key = QuestionString(q);
  auto [cached, expire, found] = cache_->GetWithExpire(key);
  Result<MsgPtr> res;
  bool stale = false;
  if (found && cached) {
    // The cached message is shared between hits, so TTLs are changed on a copy.
    auto copy = std::make_shared<Msg>(*cached);
    const WallTime now = ProcessClock().Wall();
    if (debugOn()) {
      log::Debugln("[DNS] cache hit {} --> {}, expire at {}", TrimDot(q.name), MsgToLogString(*copy),
                   localTime(expire));
    }
    if (expire < now) {
      SetMsgTTL(*copy, 1);
      stale = true;
    } else {
      // The remaining time is rounded down to whole seconds: an entry stored for 600 s and read
      // 100.4 s later has 499.6 s to go and passes 499.
      UpdateMsgTTL(*copy, static_cast<uint32_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(expire - now).count()));
    }
    res = std::move(copy);
  }
  // Exchanges may outlive this call (single flight, refreshes): they read a private copy, so
  // the caller stays free to reuse its message.
  MsgPtr own;
  if (!found || !cached) {
    own = std::make_shared<Msg>(*m);
    res = co_await exchangeWithoutCache(ctx, own);
  }
  // The refresh runs detached, after a stale hit or when the exchange ended in cancellation or a
  // deadline, and joins an identical question still in flight. After a stale hit own is null, so
  // the message is copied here.
  if (stale || (!res && (res.error().Is(errors::Canceled()) || res.error().Is(errors::ContextDeadline())))) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, refresh(shared_from_this(), own ? own : std::make_shared<Msg>(*m)), logOnError);
  }
  co_return res;
}

Task<void> Resolver::refresh(std::shared_ptr<Resolver> self, MsgPtr m) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  auto r = co_await self->exchangeWithoutCache(ctx, m);
  (void)r;  // a success has filled the cache; a failure leaves the stale entry in place
}

std::shared_ptr<Channel<common::singleflight::Result<Resolver::Exchanged>>> Resolver::submitChan(
    const asio::any_io_executor& ex, const std::string& key, MsgPtr m, Counter counter) {
  auto self = shared_from_this();
  // The closure owns self, m and counter, since the exchange may outlive this caller. When the key
  // is already in flight, the running exchange keeps its own message and counter and these go
  // unused.
  return group_.DoChan(ex, key, [self, m, counter] { return exchangeQuestion(self, m, counter); });
}

void Resolver::submit(const asio::any_io_executor& ex, const std::string& key, MsgPtr m, Counter counter) {
  submitChan(ex, key, std::move(m), std::move(counter));
}

Task<Result<MsgPtr>> Resolver::exchangeWithoutCache(Context ctx, MsgPtr m) {
  co_await QuietCancellation();
  using SfResult = common::singleflight::Result<Exchanged>;
  auto ex = co_await asio::this_coro::executor;
  const std::string key = QuestionString(m->question[0]);
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto ch = submitChan(ex, key, m, counter);
  auto wait = ReceiveOne<common::singleflight::Result<Exchanged>>(ch);
  auto got = co_await WithContext(ctx, std::move(wait));
  if (!got) {
    std::optional<SfResult> ready;
    // The wait can fail just as the result arrives, so the channel is polled once before giving
    // up; a delivered result wins over the cancellation.
    ch->try_receive([&ready](error_code ec, SfResult r) {
      if (!ec) ready = std::move(r);
    });
    if (!ready) {
      // The exchange goes on without this caller; rerunAfter takes over the channel and with it
      // the decision whether to submit again.
      asio::co_spawn(ex, rerunAfter(shared_from_this(), m, counter, ch), logOnError);
      co_return std::unexpected(got.error());
    }
    got = std::move(*ready);
  }
  SfResult& r = *got;
  if (r.Err) {
    // The caller gets the error at once and the new attempt runs behind it, for the benefit of
    // later questions. Numbers 0 to 2 qualify and 3 does not; shared failures are left alone so
    // that several waiters do not each resubmit.
    if (!r.Shared && attemptOf(r.Err) < 3) submit(ex, key, m, counter);
    co_return std::unexpected(r.Err);
  }
  // Several waiters hold the same message here, so each takes a copy it can change; an unshared
  // result is handed over directly.
  if (r.Shared) co_return std::make_shared<Msg>(*r.Val.msg);
  co_return r.Val.msg;
}

Task<void> Resolver::rerunAfter(std::shared_ptr<Resolver> self, MsgPtr m, Counter counter,
                                std::shared_ptr<Channel<common::singleflight::Result<Exchanged>>> ch) {
  // The per-question exchange ends within its own 5 s; the bound only guards a lost delivery.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2 * kLimit);
  auto wait = ReceiveOne<common::singleflight::Result<Exchanged>>(ch);
  auto got = co_await WithContext(ctx, std::move(wait));
  if (!got) co_return;
  if (got->Err && !got->Shared && attemptOf(got->Err) < 3) {
    auto ex = co_await asio::this_coro::executor;
    self->submit(ex, QuestionString(m->question[0]), m, counter);
  }
}

Task<Result<Resolver::Exchanged>> Resolver::exchangeQuestion(std::shared_ptr<Resolver> self, MsgPtr m,
                                                             Counter counter) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  const Question q = m->question[0];
  Result<BatchResult> r;
  if (IsIPRequest(q)) {
    auto x = co_await self->ipExchange(ctx, m);
    if (x) {
      r = BatchResult{std::move(*x), true};
    } else {
      r = std::unexpected(x.error());
    }
  } else {
    // For questions other than address requests fallback_ is not consulted: a matching policy
    // supplies the clients, else main_.
    DnsClients clients = self->matchPolicy(*m);
    if (clients.empty()) clients = self->main_;
    r = co_await BatchExchange(ctx, std::move(clients), m);
  }
  if (!r) {
    // fetch_add returns the old value, so the first failure is tagged 0 and the next 1. The
    // original error travels along inside the tagged one.
    const int attempt = counter->fetch_add(1);
    co_return std::unexpected(Error::Tagged(r.error().message(), &kAttemptTag, r.error(),
                                            std::make_shared<const int>(attempt)));
  }
  if (r->cacheable) self->putMsgToCache(QuestionString(q), q, *r->msg);
  co_return Exchanged{std::move(r->msg)};
}

// Order of choice: policy, then fallback_ alone for filtered domains, then main_ with fallback_ as
// second opinion. The rounds run one after another under the same ctx, so time spent on main_ is
// lost to fallback_.
Task<Result<MsgPtr>> Resolver::ipExchange(Context ctx, MsgPtr m) {
  auto viaBatch = [](Result<BatchResult> r) -> Result<MsgPtr> {
    if (!r) return std::unexpected(r.error());
    return std::move(r->msg);
  };
  if (DnsClients policy = matchPolicy(*m); !policy.empty()) {
    auto r = co_await BatchExchange(ctx, std::move(policy), m);
    co_return viaBatch(std::move(r));
  }
  if (shouldOnlyQueryFallback(*m)) {
    auto r = co_await BatchExchange(ctx, fallback_, m);
    co_return viaBatch(std::move(r));
  }
  auto main = co_await BatchExchange(ctx, main_, m);
  if (fallback_.empty()) co_return viaBatch(std::move(main));
  if (main) {
    const auto ips = MsgToIP(*main->msg);
    // An answer without addresses is rejected like a failure, and one filtered address rejects the
    // whole answer: of three addresses, a match on the second sends the question to fallback_.
    bool rejected = ips.empty();
    for (const auto& ip : ips) {
      if (shouldIPFallback(ip)) {
        rejected = true;
        break;
      }
    }
    if (!rejected) co_return std::move(main->msg);
  }
  auto fb = co_await BatchExchange(ctx, fallback_, m);
  co_return viaBatch(std::move(fb));
}

DnsClients Resolver::matchPolicy(const Msg& m) const {
  if (policy_->empty() || m.question.empty()) return {};
  const std::string_view domain = TrimDot(m.question[0].name);
  if (domain.empty()) return {};
  for (const auto& p : *policy_) {
    // The first policy that yields clients wins; one that yields none lets the search go on.
    if (auto c = p->Match(domain); !c.empty()) return c;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallback_domain_filters_.empty() || m.question.empty()) return false;
  const std::string_view domain = TrimDot(m.question[0].name);
  if (domain.empty()) return false;
  for (const auto& f : fallback_domain_filters_) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

bool Resolver::shouldIPFallback(const IpAddr& ip) const {
  for (const auto& f : fallback_ip_filters_) {
    if (f->MatchIp(ip)) return true;
  }
  return false;
}

void Resolver::putMsgToCache(const std::string& key, const Question& q, const Msg& m) {
  if (q.qtype == type::TXT && q.name.starts_with("_acme-challenge.")) {
    if (debugOn()) log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.name);
    return;
  }
  // Stored apart from the message that goes to the callers, who may change theirs.
  auto copy = std::make_shared<Msg>(m);
  // The TTL field of an OPT record holds EDNS flags, not a lifetime, and would distort the minimum
  // taken below, often to 0.
  std::erase_if(copy->extra, [](const RR& rr) { return rr.rrtype == type::OPT; });
  uint32_t ttl = 0;
  if (copy->hdr.rcode == rcode::ServerFailure) {
    ttl = 5;
  } else {
    // The smallest TTL over the non-empty sections counts: 300 in answer and 60 in ns give 60. The
    // flag tells a real TTL of 0 from no value yet, so a later section cannot raise it.
    bool any = false;
    for (const auto* sec : {&copy->answer, &copy->ns, &copy->extra}) {
      if (sec->empty()) continue;
      const uint32_t t = MinimalTTL(*sec);
      ttl = any ? std::min(ttl, t) : t;
      any = true;
    }
  }
  // Also reached by a message with no records, unless it is a SERVFAIL.
  if (ttl == 0) return;
  cache_->SetWithExpire(key, std::move(copy), ProcessClock().Wall() + std::chrono::seconds(ttl));
}

Task<Result<IpList>> Resolver::lookupIP(Context ctx, std::string host, uint16_t qtype) {
  co_await QuietCancellation();
  if (auto ip = IpAddr::Parse(host)) {
    const IpAddr u = ip->Unmap();
    if (qtype == type::A && u.Is4()) co_return IpList{u};
    if (qtype == type::AAAA && u.Is6()) co_return IpList{*ip};
    co_return std::unexpected(component::resolver::ErrIPVersion());
  }
  auto m = std::make_shared<Msg>();
  m->SetQuestion(Fqdn(host), qtype);
  auto r = co_await ExchangeContext(ctx, m);
  if (!r) co_return std::unexpected(r.error());
  auto ips = MsgToIP(**r);
  if (ips.empty()) co_return std::unexpected(component::resolver::ErrIPNotFound());
  co_return ips;
}

Task<Result<IpList>> Resolver::LookupIPv4(Context ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), type::A);
}

Task<Result<IpList>> Resolver::LookupIPv6(Context ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), type::AAAA);
}

namespace {
using V6Chan = Channel<std::optional<IpList>>;
Task<void> lookupV6Into(std::shared_ptr<Resolver> self, Context ctx, std::string host,
                        std::shared_ptr<V6Chan> ch) {
  auto r = co_await self->LookupIPv6(ctx, host);
  // The channel has room for one value, so this send succeeds even when LookupIP has stopped
  // waiting. nullopt reports a failure, which ends the wait early instead of letting it time out.
  ch->try_send(error_code{}, r ? std::optional<IpList>(std::move(*r)) : std::nullopt);
}
}  // namespace

Task<Result<IpList>> Resolver::LookupIP(Context ctx, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<V6Chan>(ex, 1);
  asio::co_spawn(ex, lookupV6Into(shared_from_this(), ctx, host, ch), logOnError);
  auto v4 = co_await lookupIP(ctx, host, type::A);
  // The wait starts only after the IPv4 lookup ends: with the 100 ms default and an A answer after
  // 40 ms, the AAAA lookup has had about 140 ms in all.
  const Duration wait = ipv6_timeout_ > Duration::zero() ? ipv6_timeout_ : std::chrono::milliseconds(100);
  auto race = ReceiveOne<std::optional<IpList>>(ch) || Sleep(wait);
  auto won = co_await OnStrand(std::move(race));
  if (won.index() == 0) {
    auto& got = std::get<0>(won);
    if (got && *got) {
      IpList out = v4 ? *v4 : IpList{};
      out.insert(out.end(), (*got)->begin(), (*got)->end());
      co_return out;
    }
    if (!v4) co_return std::unexpected(component::resolver::ErrIPNotFound());
    co_return std::move(*v4);
  }
  // The AAAA answer is late: the IPv4 result decides, and it is never an empty success.
  if (!v4) co_return std::unexpected(v4.error());
  co_return std::move(*v4);
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context ctx, std::string host) {
  auto m = std::make_shared<Msg>();
  m->SetQuestion(Fqdn(host), type::HTTPS);
  auto r = co_await ExchangeContext(std::move(ctx), m);
  if (!r) co_return std::unexpected(r.error());
  for (const auto& rr : (*r)->answer) {
    if (rr.rrtype != type::HTTPS) continue;
    const auto* d = std::get_if<SVCBData>(&rr.data);
    if (!d) continue;
    for (const auto& p : d->params) {
      // The first ech parameter in answer order wins; later records are not compared, whatever
      // their priority.
      if (p.key == svc::Ech) co_return p.value;
    }
  }
  co_return std::unexpected(errNoECH());
}

// Any of the three may be null and is then skipped.
void Resolvers::ClearCache() {
  for (const auto* r : {&main_, &proxy_, &direct_}) {
    if (*r) (*r)->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  for (const auto* r : {&main_, &proxy_, &direct_}) {
    if (*r) (*r)->ResetConnection();
  }
}

Task<Result<MsgPtr>> Resolvers::ExchangeContext(Context ctx, MsgPtr m) {
  // Without a main resolver this and the lookups below fail at once; the proxy and direct
  // resolvers do not step in.
  if (!main_) co_return std::unexpected(ErrAllFailed());
  co_return co_await main_->ExchangeContext(std::move(ctx), std::move(m));
}
Task<Result<IpList>> Resolvers::LookupIP(Context ctx, std::string host) {
  if (!main_) co_return std::unexpected(component::resolver::ErrIPNotFound());
  co_return co_await main_->LookupIP(std::move(ctx), std::move(host));
}
Task<Result<IpList>> Resolvers::LookupIPv4(Context ctx, std::string host) {
  if (!main_) co_return std::unexpected(component::resolver::ErrIPNotFound());
  co_return co_await main_->LookupIPv4(std::move(ctx), std::move(host));
}
Task<Result<IpList>> Resolvers::LookupIPv6(Context ctx, std::string host) {
  if (!main_) co_return std::unexpected(component::resolver::ErrIPNotFound());
  co_return co_await main_->LookupIPv6(std::move(ctx), std::move(host));
}
Task<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(Context ctx, std::string host) {
  if (!main_) co_return std::unexpected(errNoECH());
  co_return co_await main_->ResolveECH(std::move(ctx), std::move(host));
}

}  // namespace lunvo::dns
