#include "transport/hysteria/client/client.h"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log/log.h"

namespace lunvo::transport::hysteria {

const Error& ErrClientClosed() {
  static const Error e = Error::New("closed");
  return e;
}

namespace {

using Queue = BasicChannel<UdpMessage>;
using SessionMap = std::unordered_map<uint32_t, std::shared_ptr<Queue>>;

Error rejected(const std::string& message) { return Error::New(fmt::format("connection rejected: {}", message)); }

uint16_t randomMsgID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return uint16_t(std::uniform_int_distribution<unsigned>(1, 65535)(gen));
}

}  // namespace

struct Client::State {
  AsyncMutex reconnect;  // one connect or stream open at a time

  mutable std::mutex mu;
  quic::ConnectionPtr conn;                // guarded by mu
  std::shared_ptr<quic::Stream> control;  // guarded by mu; open for the connection's life
  bool closed = false;                     // guarded by mu

  std::shared_mutex udpMu;
  std::shared_ptr<SessionMap> udpMap = std::make_shared<SessionMap>();  // guarded by udpMu
};

namespace {

using State = Client::State;

// One per connection: sorts the datagrams into the sessions' queues. It keeps its own reassembly
// state, so the task of a replaced connection that still runs never shares one with the next.
Task<void> receiveLoop(std::weak_ptr<State> ws, quic::ConnectionPtr conn) {
  Defragger defrag;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    auto s = ws.lock();
    if (!s) co_return;
    auto keep = std::make_shared<const Bytes>(std::move(*d));
    auto m = Unpack(*keep);
    if (!m) continue;
    m->keep = keep;
    auto full = defrag.Feed(std::move(*m));
    if (!full) continue;
    std::shared_ptr<Queue> q;
    {
      std::shared_lock lk(s->udpMu);
      auto it = s->udpMap->find(full->SessionID);
      if (it != s->udpMap->end()) q = it->second;
    }
    // A full queue drops the message: the reader is behind.
    if (q) (void)q->try_send(boost::system::error_code{}, std::move(*full));
  }
}

Task<Result<std::unique_ptr<quic::Stream>>> openControl(quic::ConnectionPtr c, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await OnStrand(c->OpenStream() || Sleep(limit));
  if (r.index() == 1) co_return std::unexpected(errors::DeadlineExceeded());
  co_return std::move(std::get<0>(r));
}

// The stream of one proxied TCP connection. With fast open the server's answer is read by the
// first Read; data written before it went out behind the request.
class QuicConn final : public NetConn {
public:
  QuicConn(std::unique_ptr<quic::Stream> st, Addr local, Addr remote, bool established)
      : st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}
  ~QuicConn() override { (void)st_->Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!established_) {
      auto r = co_await ReadServerResponse(*st_);
      if (!r) {
        (void)st_->Close();
        co_return std::unexpected(r.error());
      }
      if (!r->OK) {
        (void)st_->Close();
        co_return std::unexpected(rejected(r->Message));
      }
      established_ = true;
    }
    co_return co_await st_->Read(buf);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return st_->Write(buf); }
  Result<void> Close() override { return st_->Close(); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline t) override { return st_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return st_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return st_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return st_->GetExecutor(); }
  NetConn* Upstream() const override { return st_.get(); }

private:
  std::unique_ptr<quic::Stream> st_;
  Addr local_, remote_;
  bool established_;
};

class QuicPktConn final : public UDPConn, public std::enable_shared_from_this<QuicPktConn> {
public:
  QuicPktConn(quic::ConnectionPtr conn, std::shared_ptr<quic::Stream> st, uint32_t id, std::shared_ptr<Queue> q,
              std::weak_ptr<State> state, std::weak_ptr<SessionMap> registeredIn)
      : conn_(std::move(conn)), st_(std::move(st)), id_(id), q_(std::move(q)), state_(std::move(state)),
        map_(std::move(registeredIn)) {}

  Task<Result<Message>> ReadFrom() override {
    auto q = q_;
    auto [ec, m] = co_await q->async_receive(use_result);
    if (ec) {
      if (ec == boost::asio::experimental::error::channel_closed) co_return std::unexpected(ErrClientClosed());
      co_return std::unexpected(errors::Canceled());
    }
    Message out;
    out.Data = m.Data;
    out.keep = m.keep;
    out.Addr = JoinHostPort(m.Host, m.Port);
    co_return out;
  }

  Task<Result<void>> WriteTo(std::span<const std::byte> payload, std::string destination) override {
    auto hp = SplitHostPort(destination);
    if (!hp) co_return std::unexpected(hp.error());
    UdpMessage m;
    m.SessionID = id_;
    m.Host = hp->first;
    m.Port = hp->second;
    m.Data = payload;
    const size_t limit = conn_->MaxDatagramPayload();
    if (limit == 0 || m.Size() <= limit) {
      auto d = Pack(m);
      if (!d) co_return std::unexpected(d.error());
      co_return conn_->SendDatagram(*d);
    }
    // Too large for one datagram: fragments under one random message id, sent in order.
    m.MsgID = randomMsgID();
    auto frags = FragUDPMessage(limit, m);
    if (!frags) co_return std::unexpected(frags.error());
    for (const auto& f : *frags) {
      auto d = Pack(f);
      if (!d) co_return std::unexpected(d.error());
      if (auto s = conn_->SendDatagram(*d); !s) co_return std::unexpected(s.error());
    }
    co_return Result<void>{};
  }

  Result<void> Close() override {
    if (auto s = state_.lock()) {
      std::unique_lock lk(s->udpMu);
      if (auto m = map_.lock()) {
        auto it = m->find(id_);
        if (it != m->end() && it->second == q_) {
          it->second->close();
          m->erase(it);
        }
      }
    }
    // The map may be gone (a reconnect replaced it): the queue still ends here.
    q_->close();
    return st_->Close();
  }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return st_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return st_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return st_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

private:
  quic::ConnectionPtr conn_;
  std::shared_ptr<quic::Stream> st_;
  uint32_t id_;
  std::shared_ptr<Queue> q_;
  std::weak_ptr<State> state_;
  std::weak_ptr<SessionMap> map_;
};

// The session's lifeline: whatever the server sends on the stream is thrown away; when the
// stream ends (or its read deadline passes) the session ends.
Task<void> holdSession(std::shared_ptr<quic::Stream> st, std::weak_ptr<QuicPktConn> pc) {
  std::array<std::byte, 1024> buf{};
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n || *n == 0) break;
  }
  if (auto p = pc.lock()) (void)p->Close();
}

// The handle the caller holds; closing or dropping it ends the session.
class UDPConnHandle final : public UDPConn {
public:
  explicit UDPConnHandle(std::shared_ptr<QuicPktConn> pc) : pc_(std::move(pc)) {}
  ~UDPConnHandle() override { (void)pc_->Close(); }
  Task<Result<Message>> ReadFrom() override { return pc_->ReadFrom(); }
  Task<Result<void>> WriteTo(std::span<const std::byte> payload, std::string destination) override {
    return pc_->WriteTo(payload, std::move(destination));
  }
  Result<void> Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

private:
  std::shared_ptr<QuicPktConn> pc_;
};

}  // namespace

std::shared_ptr<Client> Client::New(ClientOptions opt) { return std::make_shared<Client>(std::move(opt)); }

Client::Client(ClientOptions opt) : opt_(std::move(opt)), s_(std::make_shared<State>()) {}

Client::~Client() { (void)Close(); }

quic::ConnectionPtr Client::Session() const {
  std::lock_guard lk(s_->mu);
  return s_->conn;
}

Result<void> Client::Close() {
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    c = std::move(s_->conn);
    s_->control.reset();
  }
  if (c) return c->CloseWithError(0, "");
  return {};
}

Task<Result<quic::ConnectionPtr>> Client::connectToServer(std::shared_ptr<PacketDialer> dialer) {
  std::string protocol = opt_.Protocol, server = opt_.ServerAddr, ports = opt_.ServerPorts;
  auto tls = opt_.TLS;
  auto cfg = opt_.QUIC;
  auto obfs = opt_.Obfs;
  auto dialed = co_await opt_.Transport.QUICDial(std::move(protocol), std::move(server), std::move(ports),
                                                 std::move(tls), std::move(cfg), std::move(obfs), opt_.HopInterval,
                                                 std::move(dialer));
  if (!dialed) co_return std::unexpected(dialed.error());
  quic::ConnectionPtr c = std::move(*dialed);
  auto control = co_await openControl(c, opt_.HelloTimeout);
  if (!control) {
    (void)c->CloseWithError(kCloseProtocolError, "protocol error");
    co_return std::unexpected(control.error());
  }
  std::shared_ptr<quic::Stream> st = std::move(*control);
  if (auto w = co_await WriteClientHello(*st, opt_.SendBPS, opt_.RecvBPS, opt_.Auth); !w) {
    (void)c->CloseWithError(kCloseProtocolError, "protocol error");
    co_return std::unexpected(w.error());
  }
  (void)st->SetReadDeadline(std::chrono::steady_clock::now() + opt_.HelloTimeout);
  auto hello = co_await ReadServerHello(*st);
  (void)st->SetReadDeadline(kNoDeadline);
  if (!hello) {
    (void)c->CloseWithError(kCloseProtocolError, "protocol error");
    co_return std::unexpected(hello.error());
  }
  if (!hello->OK) {
    (void)c->CloseWithError(kCloseAuthError, "auth error");
    co_return std::unexpected(Error::New(fmt::format("auth error: {}", hello->Message)));
  }
  if (opt_.Congestion) {
    // The rate the server grants to our sending is its receive rate.
    if (auto cc = opt_.Congestion(hello->RecvBPS)) {
      auto installed = co_await c->SetCongestionControl(std::move(cc));
      if (!installed) log::Warnln("[Hysteria] congestion control not installed: {}", installed.error().message());
    }
  }
  {
    std::unique_lock lk(s_->udpMu);
    s_->udpMap = std::make_shared<SessionMap>();
  }
  asio::co_spawn(c->GetExecutor(), receiveLoop(s_, c), logOnError);
  quic::ConnectionPtr replaced;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) {
      (void)c->CloseWithError(0, "");
      co_return std::unexpected(ErrClientClosed());
    }
    replaced = std::exchange(s_->conn, c);
    s_->control = std::move(st);
  }
  // The connection this one replaces is dead for our streams: close it rather than leave it
  // running with its datagram task.
  if (replaced) (void)replaced->CloseWithError(0, "");
  co_return c;
}

Task<Result<Client::Opened>> Client::openStreamWithReconnect(std::shared_ptr<PacketDialer> dialer) {
  auto guard = co_await s_->reconnect.Scoped();
  if (!guard) co_return std::unexpected(errors::Canceled());
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) co_return std::unexpected(ErrClientClosed());
    c = s_->conn;
  }
  if (!c) {
    auto r = co_await connectToServer(dialer);
    if (!r) co_return std::unexpected(r.error());
    c = std::move(*r);
  }
  auto st = co_await c->TryOpenStream();
  if (st) co_return Opened{std::move(c), std::move(*st)};
  // The peer's stream limit passes; anything else means the connection is gone. A cancelled
  // caller says nothing about the connection, and replacing it would close a healthy one under
  // every other stream.
  if (st.error().Is(quic::ErrStreamLimit()) || st.error().Is(errors::Canceled())) co_return std::unexpected(st.error());
  auto r = co_await connectToServer(dialer);
  if (!r) co_return std::unexpected(r.error());
  auto again = co_await (*r)->TryOpenStream();
  if (!again) co_return std::unexpected(again.error());
  co_return Opened{std::move(*r), std::move(*again)};
}

Task<Result<NetConnPtr>> Client::DialTCP(std::string host, uint16_t port, std::shared_ptr<PacketDialer> dialer) {
  auto o = co_await openStreamWithReconnect(std::move(dialer));
  if (!o) co_return std::unexpected(o.error());
  auto& st = o->stream;
  if (auto w = co_await WriteClientRequest(*st, false, host, port); !w) {
    (void)st->Close();
    co_return std::unexpected(w.error());
  }
  if (!opt_.FastOpen) {
    auto r = co_await ReadServerResponse(*st);
    if (!r) {
      (void)st->Close();
      co_return std::unexpected(r.error());
    }
    if (!r->OK) {
      (void)st->Close();
      co_return std::unexpected(rejected(r->Message));
    }
  }
  co_return NetConnPtr(std::make_unique<QuicConn>(std::move(st), o->conn->LocalAddr(), o->conn->RemoteAddr(),
                                                  !opt_.FastOpen));
}

Task<Result<UDPConnPtr>> Client::DialUDP(std::shared_ptr<PacketDialer> dialer) {
  auto o = co_await openStreamWithReconnect(std::move(dialer));
  if (!o) co_return std::unexpected(o.error());
  std::shared_ptr<quic::Stream> st = std::move(o->stream);
  if (auto w = co_await WriteClientRequest(*st, true, "", 0); !w) {
    (void)st->Close();
    co_return std::unexpected(w.error());
  }
  auto r = co_await ReadServerResponse(*st);
  if (!r) {
    (void)st->Close();
    co_return std::unexpected(r.error());
  }
  if (!r->OK) {
    (void)st->Close();
    co_return std::unexpected(rejected(r->Message));
  }
  auto q = std::make_shared<Queue>(o->conn->GetExecutor(), kUdpQueueCapacity);
  std::shared_ptr<SessionMap> map;
  {
    std::unique_lock lk(s_->udpMu);
    map = s_->udpMap;
    (*map)[r->UDPSessionID] = q;
  }
  auto pc = std::make_shared<QuicPktConn>(o->conn, st, r->UDPSessionID, q, s_, map);
  asio::co_spawn(o->conn->GetExecutor(), holdSession(st, pc), logOnError);
  co_return UDPConnPtr(std::make_unique<UDPConnHandle>(std::move(pc)));
}

}  // namespace lunvo::transport::hysteria
