// The endpoint: the packet connection's read loop, which hands each datagram to its connection
// (a server routes by destination connection id and makes a connection for a new client), and
// the one send loop that drains every connection with packets due.

#include <algorithm>
#include <chrono>

#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/conn_impl.h"

namespace lunvo::transport::quic {
namespace {
constexpr size_t kMaxPacket = 65536;
constexpr size_t kShortCidLen = 18;
// Close packets still queued when the endpoint shuts down get this long to leave.
constexpr auto kCloseSendTime = std::chrono::milliseconds(500);
}  // namespace

Endpoint::Endpoint(NetPacketConnPtr pc, bool server_)
    : server(server_), readyWake(pc->GetExecutor(), 1), closedEv(std::make_shared<Event>(pc->GetExecutor())),
      pc_(std::move(pc)), ex_(pc_->GetExecutor()), wake_(ex_, 1) {}

Endpoint::~Endpoint() { (void)pc_->Close(); }

void Endpoint::Start() {
  asio::co_spawn(ex_, readLoop(shared_from_this()), logOnError);
  asio::co_spawn(ex_, sendLoop(shared_from_this()), logOnError);
}

void Endpoint::Shutdown() {
  if (closing) return;
  closing = true;
  closedEv->Set();
  (void)wake_.try_send(error_code{});
}

void Endpoint::Dirty(std::shared_ptr<ConnImpl> c) {
  // Once the send loop has ended nothing takes the queue (the loop ends only with it empty): a
  // connection left in it would hold this endpoint, and the endpoint it, for good. A send falls
  // due so late when a timer fires between the socket's close and the read loop ending the
  // connection.
  if (loopsDone_) return;
  dirty_.push_back(std::move(c));
  (void)wake_.try_send(error_code{});
}

void Endpoint::SendRaw(std::vector<uint8_t> pkt, Addr to) {
  raw_.emplace_back(std::move(pkt), std::move(to));
  (void)wake_.try_send(error_code{});
}

void Endpoint::Register(const std::string& cid, const std::shared_ptr<ConnImpl>& c) { byCid_[cid] = c; }
void Endpoint::Unregister(const std::string& cid) { byCid_.erase(cid); }

void Endpoint::HandshakeDone(ConnImpl& c) {
  if (!c.inHandshake) return;
  c.inHandshake = false;
  --handshakes_;
}

void Endpoint::Detach(ConnImpl* c) {
  HandshakeDone(*c);
  for (auto& id : c->cids) byCid_.erase(id);
  c->cids.clear();
  std::erase_if(ready, [c](const auto& r) { return r.get() == c; });
  if (!server) {
    // A client endpoint lives for its one connection.
    Shutdown();
    client.reset();
  }
}

void Endpoint::dispatch(std::span<const uint8_t> pkt, const Addr& from) {
  if (!server) {
    if (client) client->OnPacket(pkt, from);
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kShortCidLen);
  if (rv != 0) return;  // unsupported versions are not negotiated: one version is spoken
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = byCid_.find(dcid); it != byCid_.end()) {
    auto c = it->second;
    c->OnPacket(pkt, from);
    return;
  }
  if (closing) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  // A new client. Everything up to the connection's making is stateless or bounded, since the
  // source address of an Initial is whatever its sender wrote.
  if (!rate_) rate_ = std::make_unique<SourceRate>(serverCfg.MaxInitialsPerSource, kMaxTrackedSources);
  if (!rate_->Allow(from.ToAddrPort().Addr(), std::chrono::steady_clock::now())) {
    ++refused.overRate;
    return;
  }
  if (serverCfg.MaxHandshakes > 0 && handshakes_ >= serverCfg.MaxHandshakes) {
    ++refused.overCap;  // the client sends its Initial again once its timer runs out
    return;
  }
  AddressCheck check;
  // A Retry's token is checked whatever the load now: the connection must name the Retry in its
  // transport parameters, or the client refuses it.
  const bool retried = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (serverCfg.RequireAddressValidation || retried || handshakes_ >= serverCfg.RetryAbove) {
    auto proved = checkAddress(hd, from);
    if (!proved) return;
    check = *proved;
  }
  auto c = std::make_shared<ConnImpl>(shared_from_this(), true, serverTlsCfg, serverCfg);
  if (auto r = c->InitServer(hd, from, serverTls, check); !r) {
    c->Terminate(r.error());
    return;
  }
  c->inHandshake = true;
  peakHandshakes = std::max(peakHandshakes, ++handshakes_);
  // An Initial that does not decrypt is not a client's: the stack drops the connection with it
  // (its state would otherwise wait out the handshake time-out).
  if (!c->OnPacket(pkt, from)) {
    ++refused.undecrypted;
    c->Terminate(ErrClosedLocally());
  }
}

Task<void> Endpoint::readLoop(std::shared_ptr<Endpoint> self) {
  co_await QuietCancellation();
  std::vector<std::byte> buf(kMaxPacket);
  while (!self->closing) {
    auto r = co_await self->pc_->ReadFrom(buf);
    if (!r) {
      if (self->closing || r.error().Is(errors::NetClosed())) break;
      continue;  // an ICMP error surfaced as a read error: the connection's timers decide
    }
    auto [n, from] = std::move(*r);
    self->dispatch(std::span(reinterpret_cast<const uint8_t*>(buf.data()), n), from);
  }
  // The packet connection is gone: end whatever still runs on it.
  if (self->client) self->client->Terminate(ErrClosedLocally());
  std::vector<std::shared_ptr<ConnImpl>> all;
  for (auto& [id, c] : self->byCid_) all.push_back(c);
  for (auto& c : all) c->Terminate(ErrClosedLocally());
  self->Shutdown();
}

Task<void> Endpoint::sendLoop(std::shared_ptr<Endpoint> self) {
  co_await QuietCancellation();
  std::vector<uint8_t> buf(kMaxPacket);
  for (;;) {
    while (!self->raw_.empty()) {
      auto [pkt, to] = std::move(self->raw_.front());
      self->raw_.pop_front();
      if (self->closing) (void)self->pc_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseSendTime);
      (void)co_await self->pc_->WriteTo(std::as_bytes(std::span(pkt)), to);
    }
    if (!self->dirty_.empty()) {
      auto c = std::move(self->dirty_.front());
      self->dirty_.pop_front();
      c->queued = false;
      size_t batch = c->MaxBatch();
      bool more = false;
      for (size_t i = 0; i < batch; ++i) {
        auto n = c->Produce(buf);
        if (n <= 0) break;
        more = i + 1 == batch;
        auto w = co_await self->pc_->WriteTo(std::as_bytes(std::span(buf.data(), static_cast<size_t>(n))),
                                             c->SendTo());
        (void)w;  // a lost datagram is the protocol's to recover
        if (c->Terminated()) break;
      }
      c->AfterFlush();
      // A full batch may have left packets due: take another turn after the others.
      if (more) c->ScheduleSend();
      continue;
    }
    if (self->closing && self->raw_.empty()) break;
    auto [ec] = co_await self->wake_.async_receive(use_result);
    (void)ec;
  }
  (void)self->pc_->Close();
  self->loopsDone_ = true;
}

}  // namespace lunvo::transport::quic
