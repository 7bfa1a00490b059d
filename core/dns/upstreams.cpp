/*
 * Answers a DNS query through one of four kinds of upstream: a dialed server, a fixed response
 * code, the servers of the system's configuration, or a client registered by name at run time. The
 * system client keeps a table of plain clients, refreshes it from a reader and passes those in use
 * to BatchExchange, with a default list to fall back on. The tailscale client looks its target up
 * in one process-wide registry at each exchange, so a registration may come after the client is
 * made. Queries are shared with the caller, so the code here reads or copies them and does not
 * write to them.
 */
#include "dns/upstreams.h"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "dns/exchange.h"
#include "dns/resolver.h"
#include "log/log.h"

namespace lunvo::dns {

// ---- plain ---------------------------------------------------------------------------------

PlainClient::PlainClient(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string net)
    : port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)),
      schema_(net.size() >= 3 && net.starts_with("tcp") ? "tcp" : "udp") {}

std::string PlainClient::Address() const { return fmt::format("{}://{}", schema_, JoinHostPort(host_, port_)); }

Result<std::shared_ptr<PlainClient>> NewPlainClient(std::string_view addr, component::resolver::ResolverPtr r,
                                                    std::string net, constant::ProxyAdapterPtr proxy_adapter,
                                                    std::string proxy_name) {
  auto hp = SplitNameserver(addr);
  if (!hp) return std::unexpected(hp.error());
  return std::make_shared<PlainClient>(hp->host, hp->port,
                                       newDNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name)),
                                       std::move(net));
}

// The client must be owned by a shared_ptr, because shared_from_this gives the spawned run a
// reference of its own. The exchange lives in that separate coroutine so that this one can stop
// waiting as soon as ctx ends.
Task<Result<MsgPtr>> PlainClient::ExchangeContext(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  auto conn = co_await dialer_->DialContext(ctx, schema_, JoinHostPort(host_, port_));
  if (!conn) co_return std::unexpected(conn.error());
  std::shared_ptr<NetConn> first(std::move(*conn));
  auto ex = co_await asio::this_coro::executor;
  // Room for one result lets run deliver its reply and finish even when this coroutine has already
  // stopped waiting.
  auto out = std::make_shared<Channel<Result<MsgPtr>>>(ex, 1);
  asio::co_spawn(ex, run(shared_from_this(), ctx, first, query, out), logOnError);
  auto wait = ReceiveOne<Result<MsgPtr>>(out);
  auto got = co_await WithContext(ctx, std::move(wait));
  // Closing also ends an exchange still waiting for its reply.
  (void)first->Close();
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(*got);
}

// Shares ownership of the client, connection, query and channel, since it can outlive the
// ExchangeContext call that spawned it.
Task<void> PlainClient::run(std::shared_ptr<const PlainClient> self, Context ctx, std::shared_ptr<NetConn> conn,
                            MsgPtr query, std::shared_ptr<Channel<Result<MsgPtr>>> out) {
  Result<MsgPtr> r;
  if (self->schema_ == "tcp") {
    r = co_await ExchangeStream(*conn, *query);
  } else {
    r = co_await ExchangeDatagram(*conn, *query);
  }
  // A truncated reply that came over TCP is returned as it is. Over UDP the outcome of the retry
  // replaces the first reply, so a failed TCP dial gives an error and not the truncated message.
  if (r && (*r)->hdr.truncated && self->schema_ == "udp") {
    if (log::Level() <= log::LogLevel::Debug) {
      log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", self->host_,
                   self->port_, query->question.empty() ? std::string() : QuestionString(query->question[0]));
    }
    auto tc = co_await self->dialer_->DialContext(ctx, "tcp", JoinHostPort(self->host_, self->port_));
    if (!tc) {
      r = std::unexpected(tc.error());
    } else {
      r = co_await ExchangeStream(**tc, *query);
      (void)(*tc)->Close();
    }
  }
  out->try_send(error_code{}, std::move(r));
}

// ---- rcode ---------------------------------------------------------------------------------

Result<std::shared_ptr<RcodeClient>> NewRCodeClient(std::string_view name) {
  static const std::pair<std::string_view, uint16_t> kCodes[] = {
      {"success", rcode::Success},         {"format_error", rcode::FormatError},
      {"server_failure", rcode::ServerFailure}, {"name_error", rcode::NameError},
      {"not_implemented", rcode::NotImplemented}, {"refused", rcode::Refused}};
  for (const auto& [n, code] : kCodes) {
    if (n == name) return std::make_shared<RcodeClient>(code, "rcode://" + std::string(name));
  }
  return Failf("unsupported RCode type: {}", name);
}

// The copy keeps the query's id and question, which the caller needs to match the reply. Clearing
// extra also drops an OPT record that came with the query.
Task<Result<MsgPtr>> RcodeClient::ExchangeContext(Context, MsgPtr query) {
  auto r = std::make_shared<Msg>(*query);
  r->answer.clear();
  r->ns.clear();
  r->extra.clear();
  r->hdr.response = true;
  r->hdr.rcode = rcode_;
  co_return r;
}

// ---- system --------------------------------------------------------------------------------

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto c = line.find_first_of("#;"); c != std::string::npos) line.resize(c);
    std::istringstream words(line);
    std::string key, value;
    // Words after the address are ignored, and a line with fewer than two words is skipped.
    if (!(words >> key >> value) || key != "nameserver") continue;
    auto ip = IpAddr::Parse(value);
    if (!ip) continue;
    if (ip->Is6() && !ip->Is4In6()) {
      auto b = ip->Bytes();
      if (b[0] == 0xfe && b[1] == 0xc0) continue;  // the site-local placeholder servers
    }
    std::string s = ip->Is4In6() ? ip->Unmap().String() : ip->String();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> ReadSystemNameservers() {
  std::ifstream f("/etc/resolv.conf");
  if (!f) return std::unexpected(SysError("open /etc/resolv.conf", errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseResolvConf(ss.str());
}

SystemClient::SystemClient(ConfigReader read, DnsClients default_ns)
    : read_(read ? std::move(read) : ConfigReader(ReadSystemNameservers)), default_ns_(std::move(default_ns)) {}

// Refreshes the table when it is due, then returns the clients whose miss counter is 0. A failed
// read leaves the counters alone, so servers already in use stay in use and the error is dropped;
// it is returned only when no client is left.
std::pair<DnsClients, Error> SystemClient::inUse() {
  const WallTime now = ProcessClock().Wall();
  std::optional<Result<std::vector<std::string>>> read;
  {
    std::lock_guard lk(mu_);
    // last_flush_ starts at its zero value, so the first call reads. The empty vector only marks
    // that a read is due; the result of read_ replaces it once the lock is released.
    if (now - last_flush_ > std::chrono::seconds(300)) read.emplace(std::vector<std::string>{});
  }
  // A small local file; the read happens at most once per 300 s while it gives a server. It
  // runs without the table's lock, so an exchange on an io thread that finds the table fresh
  // never waits behind a read.
  if (read) *read = read_();
  std::lock_guard lk(mu_);
  Error readErr;
  if (read) {
    auto& list = *read;
    if (!list) {
      readErr = list.error();
    } else {
      if (log::Level() <= log::LogLevel::Debug) {
        log::Debugln("[DNS] system dns update to [{}]", fmt::join(*list, " "));
      }
      const std::set<std::string> listed(list->begin(), list->end());
      for (const auto& addr : *list) {
        // The blacklist only keeps an address from being added; an entry already in the table
        // stays. A known address keeps its client and counter here.
        if (component::resolver::IsSystemDnsBlacklisted({addr}) || clients_.contains(addr)) continue;
        auto c = NewPlainClient(JoinHostPort(addr, "53"), nullptr, "udp", nullptr, "");
        if (c) clients_[addr] = Entry{0, *c};
      }
      bool found = false;
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (listed.contains(it->first)) {
          it->second.disable_times = 0;
          found = true;
        } else if (it->second.disable_times > 12) {
          // Thirteen misses in a row raise the counter from 0 to 13; the next one finds 13 > 12
          // and removes the entry.
          it = clients_.erase(it);
          continue;
        } else {
          ++it->second.disable_times;
        }
        ++it;
      }
      // When no listed server is in the table the time stays as it was, so the next call reads
      // again instead of waiting 300 s.
      if (found) last_flush_ = now;
    }
  }
  DnsClients used;
  for (const auto& [addr, e] : clients_) {
    if (e.disable_times == 0) used.push_back(e.client);
  }
  if (!used.empty()) return {std::move(used), Error{}};
  return {{}, readErr};
}

std::string SystemClient::Address() const {
  // inUse changes the table, so asking for the address can read the configuration and age entries,
  // on the caller's own thread.
  auto* self = const_cast<SystemClient*>(this);
  auto [used, err] = self->inUse();
  std::string tag;
  if (used.empty() && !default_ns_.empty()) {
    tag = "[defaultNS]";
    used = default_ns_;
  }
  std::vector<std::string> addrs;
  for (const auto& c : used) addrs.push_back(c->Address());
  return fmt::format("system{}({})", tag, fmt::join(addrs, ","));
}

std::map<std::string, uint32_t> SystemClient::TableForTest() {
  std::lock_guard lk(mu_);
  std::map<std::string, uint32_t> out;
  for (const auto& [addr, e] : clients_) out[addr] = e.disable_times;
  return out;
}

Task<Result<MsgPtr>> SystemClient::ExchangeContext(Context ctx, MsgPtr query) {
  bool due;
  {
    std::lock_guard lk(mu_);
    // The same test as in inUse, made first to choose where to run it; inUse then decides again
    // for itself.
    due = ProcessClock().Wall() - last_flush_ > std::chrono::seconds(300);
  }
  std::pair<DnsClients, Error> u;
  if (due) {
    // Reading the system's configuration is file I/O: it runs on the blocking pool.
    u = co_await RunBlocking([this] { return inUse(); });
  } else {
    u = inUse();
  }
  auto& [used, err] = u;
  // The defaults also override a read error. With neither defaults nor an error, the empty list
  // goes on to BatchExchange, which reports the failure.
  if (used.empty() && !default_ns_.empty()) {
    used = default_ns_;
    err = Error{};
  }
  if (err) co_return std::unexpected(err);
  auto r = co_await BatchExchange(ctx, std::move(used), std::move(query));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->msg);
}

// ---- tailscale -----------------------------------------------------------------------------

namespace {
struct TailscaleEntry {
  uint64_t id = 0;
  DnsClientPtr client;
};
struct TailscaleRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, TailscaleEntry> entries;  // guarded by mu
  std::atomic<uint64_t> next{0};
};
TailscaleRegistry& tailscaleRegistry() {
  static TailscaleRegistry r;
  return r;
}
}  // namespace

std::function<void()> RegisterTailscaleDnsClient(std::string name, DnsClientPtr client) {
  auto& reg = tailscaleRegistry();
  // The id tells registrations under one name apart. If the first gets 1 and a second gets 2, the
  // first's unregister function finds id 2 and leaves the entry in place.
  const uint64_t id = ++reg.next;
  {
    std::unique_lock lk(reg.mu);
    reg.entries[name] = TailscaleEntry{id, std::move(client)};
  }
  return [name, id] {
    auto& r = tailscaleRegistry();
    std::unique_lock lk(r.mu);
    if (auto it = r.entries.find(name); it != r.entries.end() && it->second.id == id) r.entries.erase(it);
  };
}

Task<Result<MsgPtr>> TailscaleDNSClient::ExchangeContext(Context ctx, MsgPtr query) {
  DnsClientPtr c;
  {
    auto& reg = tailscaleRegistry();
    std::shared_lock lk(reg.mu);
    // Copying the pointer keeps the client alive after the lock is released, so the lock is not
    // held across the co_await below.
    if (auto it = reg.entries.find(name_); it != reg.entries.end()) c = it->second.client;
  }
  if (!c) co_return std::unexpected(Error::New(fmt::format("proxy \"{}\" does not provide Tailscale DNS", name_)));
  co_return co_await c->ExchangeContext(std::move(ctx), std::move(query));
}

}  // namespace lunvo::dns
