// The TCP road: admission, metadata completion, match, dial with bounded retries, tracker and
// the counted relay.

#include <atomic>

#include "common/net/buffered_conn.h"
#include "common/net/helpers.h"
#include "common/net/relay.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace lunvo::tunnel {

namespace resolver = component::resolver;

namespace {

std::atomic<int64_t> dialTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// The side peek: waits up to 200 ms for the client's first bytes so an early-data outbound can
// send them with its handshake. The road waits for it to finish before it dials with a
// handshake; before the relay starts it cuts the peek short with a passed read deadline.
struct Peek {
  explicit Peek(asio::any_io_executor ex) : done(ex, 1) {}
  Signal done;
  bool running = false;
  bool finished = false;
  std::atomic<bool> cut{false};  // the road wants the peek over now
};

Task<void> sidePeek(common::net::BufferedConn* conn, std::shared_ptr<Peek> p) {
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  // A cut that came before this task started would otherwise be overwritten by the line above.
  if (p->cut.load()) (void)conn->SetReadDeadline(std::chrono::steady_clock::now());
  (void)co_await conn->Peek(1);
  (void)conn->SetReadDeadline(kNoDeadline);
  p->done.try_send(error_code{});
}

// Whether the side peek is over, taking its signal when it has come: a peek that ended long
// ago (the client spoke at once) then costs no trip through the executor's queue.
bool peekOver(Peek& p) {
  if (!p.running || p.finished) return true;
  if (p.done.try_receive([](error_code) {})) p.finished = true;
  return p.finished;
}

Task<void> waitPeek(Peek& p) {
  if (peekOver(p)) co_return;
  (void)co_await p.done.async_receive(use_result);
  p.finished = true;
}

// Ends a side peek that is still waiting: a passed read deadline wakes it (a read that loses to
// its deadline moves nothing, so no client byte is lost), then the deadline is cleared again.
Task<void> cutPeek(common::net::BufferedConn& conn, Peek& p) {
  if (peekOver(p)) co_return;
  p.cut.store(true);
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now());
  co_await waitPeek(p);
  (void)conn.SetReadDeadline(kNoDeadline);
}

struct Road {
  common::net::BufferedConnPtr conn;
  constant::MetadataPtr metadata;
  constant::MetadataPtr dialMetadata;
  MatchResult matched;
  std::shared_ptr<Peek> peek;
  int64_t handshakeBytes = 0;
};

bool chainHasReject(const constant::Conn& c) {
  for (const auto& name : c.Chains()) {
    if (name == "REJECT") return true;
  }
  return false;
}

Task<Result<constant::ConnPtr>> dialStep(Context ctx, Road* road) {
  auto remote = co_await road->matched.proxy->DialContext(ctx, road->dialMetadata);
  if (!remote) co_return remote;
  if (common::net::NeedHandshake(**remote)) {
    co_await waitPeek(*road->peek);
    size_t n = road->conn->Buffered();
    std::vector<std::byte> first;
    if (n > 0) {
      auto [bytes, err] = co_await road->conn->Peek(n);
      first.assign(bytes.begin(), bytes.end());
    }
    auto w = co_await (*remote)->Write(first);
    if (!w) {
      (void)(*remote)->Close();
      if (chainHasReject(**remote)) co_return remote;
      co_return Fail(w.error());
    }
    (void)co_await road->conn->Discard(first.size());
    road->handshakeBytes = int64_t(first.size());
  }
  co_return remote;
}

}  // namespace

void SetDialTimeoutForTest(std::chrono::steady_clock::duration d) {
  dialTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

namespace {

// A road ready to relay: the buffered inbound connection and the tracked outbound one.
struct OpenRoad {
  common::net::BufferedConnPtr conn;
  NetConnPtr tracker;
};

// Everything before the relay. Its own coroutine, so that what only the preparation needs (the
// dial's deadline context and retry state, the match, the peek) is gone while a connection
// relays, often idle, for a long time. Gives nothing when the road ends early, with the inbound
// connection closed.
Task<std::optional<OpenRoad>> openRoad(NetConnPtr in, constant::MetadataPtr metadata) {
  Road road;
  road.conn = common::net::NewBufferedConn(std::move(in));
  road.metadata = metadata;
  auto ex = co_await asio::this_coro::executor;
  road.peek = std::make_shared<Peek>(ex);
  // From here on every way out closes the inbound connection, after the side peek ended.
  struct Closer {
    Road& r;
    ~Closer() {
      if (r.conn) (void)r.conn->Close();
    }
  } closer{road};

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", metadata->MarshalJSON());
    co_return std::nullopt;
  }
  fixMetadata(*metadata);
  // The hosts look-ups below may fall back to the system hosts file: bring it up to date off
  // this io thread first.
  if (resolver::SystemHostsDue()) co_await resolver::PrepareSystemHosts();
  bool preFailed = false;
  if (auto r = preHandleMetadata(*metadata); !r) {
    log::Debugln("[Metadata PreHandle] error: {}", r.error().message());
    preFailed = true;
  }
  road.conn->ResetPeeked();
  auto cfg = CurrentConfig();
  if (cfg->sniffing && cfg->sniffer && cfg->sniffer->Enable()) {
    const bool sniffed = co_await cfg->sniffer->TCPSniff(*road.conn, *metadata);
    if (sniffed) preFailed = false;
  }
  if (preFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return std::nullopt;
  }
  if (!road.conn->Peeked()) {
    road.peek->running = true;
    asio::co_spawn(ex, sidePeek(road.conn.get(), road.peek), logOnError);
  }
  // The side peek reads the inbound connection: every way out below ends it first.

  auto matched = co_await resolveMetadata(metadata);
  if (!matched) {
    log::Warnln("[Metadata] parse failed: {}", matched.error().message());
    co_await cutPeek(*road.conn, *road.peek);
    co_return std::nullopt;
  }
  road.matched = std::move(*matched);
  if (!road.matched.proxy) {
    log::Warnln("[Metadata] parse failed: {}", "no proxy");
    co_await cutPeek(*road.conn, *road.peek);
    co_return std::nullopt;
  }

  road.dialMetadata = metadata;
  if (!metadata->Host.empty()) {
    if (auto hosts = resolver::DefaultHosts()) {
      auto [value, ok] = hosts->Search(metadata->Host, false);
      if (ok && value) {
        if (auto ip = value->RandIP()) {
          if (!resolver::IsFakeIP(*ip)) {
            metadata->DstIP = *ip;
            metadata->DNSMode = constant::DNSMode::Hosts;
            road.dialMetadata = metadata->Clone();
            road.dialMetadata->Host.clear();
          }
        }
      }
    }
  }

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(dialTimeoutNs.load()));
  Road* rp = &road;
  std::function<Task<Result<constant::ConnPtr>>(Context)> attempt = [rp](Context c) { return dialStep(std::move(c), rp); };
  std::function<void(const Error&)> onError = [rp](const Error& e) {
    logMetadataErr(*rp->metadata, rp->matched.rule.get(), *rp->matched.proxy, e);
  };
  auto remote = co_await retry<constant::ConnPtr>(ctx, attempt, onError);
  cancel();
  if (!remote) {
    co_await cutPeek(*road.conn, *road.peek);
    co_return std::nullopt;
  }
  logMetadata(*metadata, road.matched.rule.get(), **remote);
  NetConnPtr tracker = statistic::NewTCPTracker(std::move(*remote), TrafficManager(), metadata,
                                                road.matched.rule.get(), road.handshakeBytes, 0, true);
  co_await cutPeek(*road.conn, *road.peek);
  co_return OpenRoad{std::move(road.conn), std::move(tracker)};
}

}  // namespace

Task<void> HandleTCPConnAsync(NetConnPtr in, constant::MetadataPtr metadata) {
  const auto status = Status();
  if (!(status == TunnelStatus::Running ||
        (status == TunnelStatus::Inner && metadata->Type == constant::Type::Inner))) {
    (void)in->Close();
    co_return;
  }
  auto open = co_await openRoad(std::move(in), std::move(metadata));
  if (!open) co_return;
  co_await common::net::Relay(std::move(open->conn), std::move(open->tracker));
}

// The road runs on the inbound connection's executor (a socket's io thread, which one thread
// runs): its races then run in place there and its reads of the inbound connection need no hop.
void Tunnel::HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, HandleTCPConnAsync(std::move(conn), std::move(metadata)), logOnError);
}

}  // namespace lunvo::tunnel
