/*
 * Opens streams over pooled sessions and holds each request back until it can travel with the
 * first payload. A dial encodes the stream request, picks or builds a session, opens a stream on
 * it and returns a wrapper that sends the request once and reads the peer's status before any
 * data. Building a session is serialised by dialing_, while mu_ guards just the session list and
 * is not held across an await.
 */
#include "transport/mux/client.h"

#include <algorithm>
#include <optional>

#include "common/base/stream_conn.h"
#include "common/base/stream_packet_conn.h"
#include "common/net/read_full.h"
#include "log/log.h"
#include "transport/mux/brutal.h"
#include "transport/mux/padding.h"

namespace lunvo::transport::mux {

namespace {

using common::net::ReadFull;

// The carrier: the session request goes with its first write.
class RequestConn final : public WrappedConn<> {
public:
  RequestConn(NetConnPtr&& inner, std::vector<std::byte> request)
      : WrappedConn(std::move(inner)), request_(std::move(request)) {}
  // A read does not push the request out; it leaves with the session's first write.
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The session writes one frame at a time, so the first write is never concurrent.
    if (request_.empty()) co_return co_await inner_->Write(b);
    // Taken out before the await, so later writes find request_ empty and go straight through,
    // even if this one fails.
    std::vector<std::byte> out = std::move(request_);
    request_.clear();
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await inner_->Write(out);
    if (!w) co_return Fail(w.error());
    // Counts the caller's bytes alone: a 3-byte request and a 100-byte frame put 103 bytes on the
    // carrier and return 100.
    co_return b.size();
  }
  Result<void> Close() override { return inner_->Close(); }

private:
  std::vector<std::byte> request_;
};

// The stream request, sent once: with the first write, or alone before the first read. The lock
// covers only the request and the payload that goes with it, which fits any first window, so a
// reader waiting for the request is never held behind a write that waits for the peer to read.
class RequestOnce {
public:
  static constexpr size_t kWithRequest = 16384;
  RequestOnce(std::vector<std::byte> request, const asio::any_io_executor& ex) : request_(std::move(request)), lock_(ex, 1) {}
  bool Sent() const { return sent_; }
  // How much of payload went out with the request (all of it when whole), or nothing when the
  // request had gone already.
  Task<Result<std::optional<size_t>>> Send(NetConn& conn, std::span<const std::byte> payload, bool whole) {
    co_await QuietCancellation();
    // Filling the channel's single slot takes the lock; another sender waits here until Unlock
    // empties it on scope exit, whichever return is taken.
    auto [ec] = co_await lock_.async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::Canceled());
    struct Unlock {
      Signal& s;
      ~Unlock() { s.try_receive([](error_code) {}); }
    } unlock{lock_};
    // Checked again under the lock, since a reader and a writer can both have seen sent_ false.
    // The empty optional tells the loser that its payload is still unsent.
    if (sent_) co_return std::optional<size_t>{};
    // With whole false, a 20000-byte write sends 16384 bytes here and leaves 3616 to the caller.
    const size_t n = whole ? payload.size() : std::min(payload.size(), kWithRequest);
    // Copied, not moved, so that after a failed write request_ is still complete and sent_ still
    // false.
    std::vector<std::byte> out = request_;
    out.insert(out.end(), payload.begin(), payload.begin() + ptrdiff_t(n));
    auto w = co_await conn.Write(out);
    if (!w) co_return Fail(w.error());
    sent_ = true;
    co_return std::optional<size_t>{n};
  }

private:
  std::vector<std::byte> request_;
  Signal lock_;
  // Atomic because Sent() reads it without the lock.
  std::atomic<bool> sent_{false};
};

// A reader and a writer may run at once and meet in req_; responseRead_ belongs to the reading
// side alone and has no lock, so reads must not overlap each other.
class ClientConn final : public WrappedConn<> {
public:
  ClientConn(NetConnPtr&& stream, std::vector<std::byte> request)
      : WrappedConn(std::move(stream)), req_(std::move(request), inner_->GetExecutor()) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!responseRead_) {
      // The empty payload sends the request alone. If a write has sent it already, Send gives an
      // empty optional, which is not an error.
      if (auto r = co_await req_.Send(*inner_, {}, true); !r) co_return Fail(r.error());
      if (auto st = co_await ReadStreamStatus(*inner_); !st) co_return Fail(st.error());
      responseRead_ = true;
    }
    co_return co_await inner_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    size_t done = 0;
    // This check is a shortcut; Send repeats it under the lock. When Send returns nothing, done
    // stays 0 and the whole of b is written below.
    if (!req_.Sent()) {
      auto r = co_await req_.Send(*inner_, b, false);
      if (!r) co_return Fail(r.error());
      if (*r) done = **r;
    }
    if (done < b.size()) {
      auto w = co_await inner_->Write(b.subspan(done));
      if (!w) co_return Fail(w.error());
    }
    co_return b.size();
  }
  Result<void> Close() override { return inner_->Close(); }

private:
  RequestOnce req_;
  bool responseRead_ = false;
};

// Carries datagrams over one stream, each framed as address, two-byte length and payload in both
// directions.
class ClientPacketConn final : public StreamPacketConn {
public:
  ClientPacketConn(NetConnPtr&& stream, std::vector<std::byte> request)
      : StreamPacketConn(std::move(stream)), req_(std::move(request), conn_->GetExecutor()) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    if (!responseRead_) {
      if (auto r = co_await req_.Send(*conn_, {}, true); !r) co_return Fail(r.error());
      if (auto st = co_await ReadStreamStatus(*conn_); !st) co_return Fail(st.error());
      responseRead_ = true;
    }
    auto from = co_await ReadSocksAddr(*conn_, "udp");
    if (!from) co_return Fail(from.error());
    std::array<std::byte, 2> len{};
    if (auto r = co_await ReadFull(*conn_, len); !r) co_return Fail(r.error());
    // Big-endian: bytes 0x04 0xb0 give 1200.
    const size_t length = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
    // What does not fit the caller's buffer is read and dropped, as a datagram socket does.
    const size_t keep = std::min(length, buf.size());
    if (keep > 0) {
      if (auto r = co_await ReadFull(*conn_, buf.first(keep)); !r) co_return Fail(r.error());
    }
    if (length > keep) {
      // The tail must leave the stream, or the next call would parse payload as an address. A
      // 10-byte datagram in a 4-byte buffer keeps 4 and drops 6 here.
      std::vector<std::byte> sink(length - keep);
      if (auto r = co_await ReadFull(*conn_, sink); !r) co_return Fail(r.error());
    }
    co_return std::pair{keep, std::move(*from)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    // The length field has 16 bits, so 65535 bytes is the largest payload it can describe.
    if (b.size() > 0xffff) co_return Failf("datagram of {} bytes is too long", b.size());
    auto out = EncodeSocksAddr(to);
    if (!out) co_return Fail(out.error());
    out->push_back(std::byte(b.size() >> 8));
    out->push_back(std::byte(b.size() & 0xff));
    out->insert(out->end(), b.begin(), b.end());
    if (!req_.Sent()) {
      // Sent whole, so a datagram is not split between two writes. An empty result means a reader
      // got the request out first, and the datagram follows below by itself.
      auto r = co_await req_.Send(*conn_, *out, true);
      if (!r) co_return Fail(r.error());
      if (*r) co_return b.size();
    }
    // One write per datagram: writes of one stream do not interleave.
    auto w = co_await conn_->Write(*out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

private:
  RequestOnce req_;
  bool responseRead_ = false;
};

}  // namespace

bool ReuseSession(size_t sessions, size_t numStreams, int64_t maxConnections, int64_t minStreams, int64_t maxStreams) {
  if (numStreams == 0) return true;
  const auto n = int64_t(numStreams);
  // A connection limit takes precedence, and maxStreams is then ignored. With a limit of 2 and
  // minStreams 0, one session with one stream gives false, so a second carrier is dialled; with
  // two sessions the stream count no longer matters.
  if (maxConnections > 0) return int64_t(sessions) >= maxConnections || n < minStreams;
  if (maxStreams > 0) return n < maxStreams;
  return n < minStreams;
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto p = ParseProtocol(options.Protocol);
  if (!p) return Fail(p.error());
  // Replaces even a given MinStreams, so 3 becomes 8. With all three limits at zero ReuseSession
  // would accept idle sessions alone.
  if (options.MaxConnections == 0 && options.MaxStreams == 0) options.MinStreams = 8;
  return std::make_shared<Client>(std::move(options), *p);
}

Client::Client(ClientOptions opt, mux::Protocol protocol)
    : opt_(std::move(opt)), protocol_(protocol), dialing_(DefaultRuntime().executor(), 1) {}

Client::~Client() { Reset(); }

void Client::Reset() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  // Closed after mu_ is released, so no session's Close runs under the lock.
  for (auto& s : all) s->Close();
}

size_t Client::NumSessions() const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(sessions_.begin(), sessions_.end(), [](const SessionPtr& s) { return !s->IsClosed(); }));
}

SessionPtr Client::pick() {
  std::lock_guard lk(mu_);
  // Dead sessions go first, because sessions_.size() below is compared with the connection limit
  // and they would use it up.
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
  SessionPtr best;
  size_t bestStreams = 0;
  for (const auto& s : sessions_) {
    // A session that takes no new request is passed over here but still counts towards that limit.
    if (!s->CanTakeNewRequest()) continue;
    const size_t n = s->NumStreams();
    if (!best || n < bestStreams) {
      best = s;
      bestStreams = n;
    }
  }
  if (best && ReuseSession(sessions_.size(), bestStreams, opt_.MaxConnections, opt_.MinStreams, opt_.MaxStreams))
    return best;
  return nullptr;
}

// Runs on a stream of its own through ClientConn, so the rate we ask for travels with the stream
// request and the status is read ahead of the answer.
Task<Result<void>> Client::brutalExchange(Session& session, NetConn& carrier) {
  auto stream = co_await session.Open();
  if (!stream) co_return Fail(stream.error());
  auto req = EncodeStreamRequest(0, Addr::Socks(kBrutalExchangeDomain, 0, "tcp"));
  if (!req) co_return Fail(req.error());
  ClientConn conn(std::move(*stream), std::move(*req));
  const auto ask = EncodeBrutalRequest(opt_.Brutal.ReceiveBPS);
  if (auto w = co_await conn.Write(ask); !w) co_return Fail(w.error());
  auto serverReceive = co_await ReadBrutalResponse(conn);
  (void)conn.Close();
  if (!serverReceive) co_return Fail(serverReceive.error());
  // The lower rate wins: 2097152 of ours against 1048576 from the server gives 1048576. A failure
  // to set it is logged and the session stays usable.
  const uint64_t sendBPS = std::min(opt_.Brutal.SendBPS, *serverReceive);
  if (auto set = SetBrutalOptions(carrier, sendBPS); !set)
    log::Debugln("failed to enable TCP Brutal at client: {}", set.error().message());
  co_return Result<void>{};
}

Task<Result<SessionPtr>> Client::newSession(Context ctx) {
  auto carrier = co_await opt_.Dialer(ctx);
  if (!carrier) co_return Fail(carrier.error());
  // Taken before the carrier moves into the wrappers, since the socket option is set on the
  // carrier itself.
  NetConn* raw = carrier->get();
  SessionRequest req{opt_.Padding ? kVersion1 : kVersion0, uint8_t(protocol_), opt_.Padding};
  // RequestConn sits below PaddingConn, so the session request goes out in front of the first
  // padded frame and not inside it; the peer needs it unframed to learn whether padding is on.
  NetConnPtr conn = std::make_unique<RequestConn>(std::move(*carrier), EncodeSessionRequest(req, RandomPaddingLength()));
  if (opt_.Padding) conn = std::make_unique<PaddingConn>(std::move(conn));
  auto session = NewClientSession(std::move(conn), protocol_);
  if (!session) co_return Fail(session.error());
  if (opt_.Brutal.Enabled) {
    // The session owns the carrier, so raw lives as long as it.
    auto ex = co_await brutalExchange(**session, *raw);
    if (!ex) {
      (*session)->Close();
      co_return Fail(ex.error().wrap("brutal exchange"));
    }
  }
  co_return *session;
}

Task<Result<NetConnPtr>> Client::openStream(Context ctx) {
  SessionPtr s = pick();
  if (!s) {
    co_await QuietCancellation();
    auto [ec] = co_await dialing_.async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::Canceled());
    struct Unlock {
      Signal& s;
      ~Unlock() { s.try_receive([](error_code) {}); }
    } unlock{dialing_};
    // Another caller may have made one while this one waited.
    s = pick();
    if (!s) {
      // The slot stays taken during the whole set-up, so callers that arrive meanwhile wait and
      // then pick this session if its load allows.
      auto made = co_await newSession(ctx);
      if (!made) co_return Fail(made.error());
      s = *made;
      std::lock_guard lk(mu_);
      sessions_.push_back(s);
    }
  }
  co_return co_await s->Open();
}

Task<Result<NetConnPtr>> Client::openStreamBounded(Context ctx) {
  if (opt_.StreamTimeout <= std::chrono::steady_clock::duration::zero()) co_return co_await openStream(ctx);
  auto [tctx, cancel] = Context::WithTimeout(ctx, opt_.StreamTimeout);
  // tctx goes to the dialer and to WithContext as well, since the wait for dialing_ and the
  // session's Open take no context.
  co_return co_await WithContext(tctx, openStream(tctx));
}

Task<Result<NetConnPtr>> Client::DialContext(Context ctx, Addr destination) {
  // Encoded first, so an address that cannot be encoded costs no carrier. The request is not sent
  // by the dial, and a refusal by the peer shows at the first read.
  auto req = EncodeStreamRequest(0, destination);
  if (!req) co_return Fail(req.error());
  auto stream = co_await openStreamBounded(ctx);
  if (!stream) co_return Fail(stream.error());
  co_return std::make_unique<ClientConn>(std::move(*stream), std::move(*req));
}

Task<Result<NetPacketConnPtr>> Client::ListenPacket(Context ctx, Addr destination) {
  auto req = EncodeStreamRequest(kFlagUDP | kFlagAddr, destination);
  if (!req) co_return Fail(req.error());
  auto stream = co_await openStreamBounded(ctx);
  if (!stream) co_return Fail(stream.error());
  co_return std::make_unique<ClientPacketConn>(std::move(*stream), std::move(*req));
}

}  // namespace lunvo::transport::mux
