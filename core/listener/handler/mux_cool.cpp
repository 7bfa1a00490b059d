#include "listener/handler/mux_cool.h"

#include <boost/asio/co_spawn.hpp>

#include <map>
#include <mutex>
#include <optional>

#include "common/mux/mux.h"

namespace lunvo::listener::handler {
namespace {

constexpr size_t kMaxMeta = 512;
constexpr uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;

void put16(std::vector<std::byte>& v, size_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}

namespace mux = common::mux;

// Mux.Cool has no flow control of its own: the streams may hold this much unread before the
// carrier waits. It is above what one UDP session may queue (kMaxDatagrams of at most 64 KiB),
// so a UDP session alone never holds the carrier back.
constexpr int64_t kReceiveCap = 8 << 20;
constexpr size_t kMaxDatagrams = 64;
constexpr size_t kAcceptBacklog = 1024;

// What a New frame asked for, kept by stream id until the accepter takes it.
struct Opened {
  uint8_t network = 0;
  Addr target;
};
struct OpenedTable {
  std::mutex mu;
  std::map<uint32_t, Opened> m;  // guarded by mu
  std::optional<Opened> take(uint32_t id) {
    std::lock_guard lock(mu);
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    Opened o = std::move(it->second);
    m.erase(it);
    return o;
  }
};

// A datagram as a UDP session's stream holds it: the length of the metadata of the frame that
// carried it (0 when the session's destination is its source), that metadata, then the data.
mux::Frame datagram(std::span<const std::byte> meta, std::span<const std::byte> data) {
  mux::Frame d;
  d.reserve(2 + meta.size() + data.size());
  put16(d, meta.size());
  d.insert(d.end(), meta.begin(), meta.end());
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

// The server's frames on the toolkit's session. A session id is the low 16 bits of its stream's
// id; the high bits count the New frames, so an id the client reuses gets a new stream while the
// old one (told of its end) is still being closed.
class Protocol final : public mux::Protocol {
public:
  explicit Protocol(std::shared_ptr<OpenedTable> opened) : opened_(std::move(opened)) {}

  Result<void> Feed(std::span<const std::byte> in, mux::Session& s) override {
    buf_.insert(buf_.end(), in.begin(), in.end());
    size_t off = 0;
    Result<void> out;
    for (;;) {
      const auto rest = std::span<const std::byte>(buf_).subspan(off);
      if (rest.size() < 2) break;
      const size_t metaLen = size_t(uint8_t(rest[0])) << 8 | uint8_t(rest[1]);
      if (metaLen > kMaxMeta || metaLen < 4) {
        out = Fail("invalid metalen");
        break;
      }
      if (rest.size() < 2 + metaLen) break;
      const auto meta = rest.subspan(2, metaLen);
      auto m = ParseMuxCoolMeta(meta);
      if (!m) {
        out = Fail(m.error());
        break;
      }
      size_t head = 2 + metaLen, dataLen = 0;
      if (m->Option & 0x01) {
        if (rest.size() < head + 2) break;
        dataLen = size_t(uint8_t(rest[head])) << 8 | uint8_t(rest[head + 1]);
        head += 2;
      }
      if (rest.size() < head + dataLen) break;
      dispatch(*m, meta, rest.subspan(head, dataLen), s);
      off += head + dataLen;
    }
    buf_.erase(buf_.begin(), buf_.begin() + long(off));
    return out;
  }

  mux::Frame OpenFrame(uint32_t) const override { return {}; }
  mux::Frame DataFrame(uint32_t id, std::span<const std::byte> p) const override {
    return EncodeMuxCoolFrame(uint16_t(id), p, false);
  }
  // The handler's side ended a session the client has not ended: the client gets its End frame.
  void StreamClosed(mux::Session& s, uint32_t id, bool) const override {
    {
      std::lock_guard lock(mu_);
      auto it = current_.find(uint16_t(id));
      if (it == current_.end() || it->second.id != id) return;
      current_.erase(it);
    }
    s.SendLater(EncodeMuxCoolFrame(uint16_t(id), {}, true));
  }

private:
  void dispatch(const MuxCoolMeta& m, std::span<const std::byte> meta, std::span<const std::byte> data, mux::Session& s) {
    if (m.Status == kNew) {
      end(m.ID, s);  // a reused id replaces its session
      // Only this task adds streams, so an id free now is still free when it is added.
      uint32_t id = 0;
      for (int tries = 0;; ++tries) {
        if (tries == 0xffff) return;  // every stream of this id is still held: refused
        id = uint32_t(++generation_) << 16 | m.ID;
        if (generation_ == 0xffff) generation_ = 0;
        if (!s.Find(id)) break;
      }
      // Recorded before the stream is queued: the accepter may take it at once.
      {
        std::lock_guard lock(opened_->mu);
        opened_->m[id] = Opened{m.Network, m.Target};
      }
      {
        std::lock_guard lock(mu_);
        current_[m.ID] = Live{id, m.Network == 2};
      }
      if (s.AddIncoming(id) != mux::Session::Incoming::Added) {  // past the backlog, or closing
        (void)opened_->take(id);
        std::lock_guard lock(mu_);
        current_.erase(m.ID);
        return;
      }
      if (m.Network == 2) {
        if (auto st = s.Find(id)) st->KeepMessageBoundaries(kMaxDatagrams);
      }
      if (!data.empty()) deliver(Live{id, m.Network == 2}, {}, data, s);
      return;
    }
    if (m.Status == kEnd) {
      end(m.ID, s);
      return;
    }
    if (m.Status != kKeep || data.empty()) return;  // a keep-alive, or nothing for anyone
    Live live;
    {
      std::lock_guard lock(mu_);
      auto it = current_.find(m.ID);
      if (it == current_.end()) return;
      live = it->second;
    }
    deliver(live, m.Target.IsValid() ? meta : std::span<const std::byte>{}, data, s);
  }

  struct Live {
    uint32_t id = 0;
    bool udp = false;
  };

  void deliver(Live live, std::span<const std::byte> meta, std::span<const std::byte> data, mux::Session& s) {
    auto st = s.Find(live.id);
    if (!st) return;  // closed by the handler's side: its data is dropped
    (void)st->Receive(live.udp ? datagram(meta, data) : mux::Frame(data.begin(), data.end()));
  }

  void end(uint16_t sid, mux::Session& s) {
    uint32_t id = 0;
    {
      std::lock_guard lock(mu_);
      auto it = current_.find(sid);
      if (it == current_.end()) return;
      id = it->second.id;
      current_.erase(it);
    }
    if (auto st = s.Find(id)) st->PeerEnd();
  }

  std::shared_ptr<OpenedTable> opened_;
  std::vector<std::byte> buf_;  // reader task only: bytes of a frame not yet whole
  uint32_t generation_ = 0;     // reader task only
  mutable std::mutex mu_;
  mutable std::map<uint16_t, Live> current_;  // guarded by mu_: the live stream of a session id
};

// A UDP session's datagrams: reads take one datagram each, replies go out as Keep frames.
class SessionPacketConn final : public NetPacketConn {
public:
  SessionPacketConn(NetConnPtr stream, Addr target)
      : stream_(std::move(stream)), target_(std::move(target)), buf_(2 + kMaxMeta + 0xffff) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await stream_->Read(buf_);
    if (!r) co_return Fail(r.error());
    const auto d = std::span<const std::byte>(buf_).first(*r);
    if (d.size() < 2) co_return Fail(errors::UnexpectedEOF());
    const size_t metaLen = size_t(uint8_t(d[0])) << 8 | uint8_t(d[1]);
    Addr from = target_;
    if (metaLen > 0) {
      // Checked when it came: it parses.
      if (auto m = ParseMuxCoolMeta(d.subspan(2, metaLen)); m && m->Target.IsValid()) from = m->Target;
    }
    const auto data = d.subspan(2 + metaLen);
    const size_t n = std::min(b.size(), data.size());
    std::copy_n(data.begin(), n, b.begin());
    co_return std::pair{n, from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override {
    if (b.size() > 0xffff) co_return Failf("datagram of {} bytes is too long", b.size());
    co_return co_await stream_->Write(b);
  }
  Result<void> Close() override { return stream_->Close(); }
  Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return stream_->GetExecutor(); }

private:
  NetConnPtr stream_;
  Addr target_;
  std::vector<std::byte> buf_;  // one datagram as the stream holds it
};

Task<void> runPackets(ListenerHandlerPtr handler, NetPacketConnPtr pc, Addr src, Addr dst, ConnContext ctx) {
  auto r = co_await handler->NewPacketConnection(std::move(pc), std::move(src), std::move(dst), std::move(ctx));
  if (!r) handler->NewError(r.error());
}

mux::SessionConfig sessionConfig() {
  mux::SessionConfig c;
  c.AcceptBacklog = kAcceptBacklog;
  c.ReceiveCap = kReceiveCap;
  c.Stream.MaxFrameData = 0xffff;  // the data length field is 16 bits
  // After the client's End a session's reads drain, then end, even once the carrier ended.
  c.Stream.PeerEndBeforeClose = true;
  return c;
}

}  // namespace

// Example: 00 07 01 01 01 01 bb 02 04 and the bytes of "host" give session 7, New, data follows,
// TCP, port 443 (0x01bb), and a domain of 4 bytes starting at offset 9. Bytes after the address
// are passed over.
Result<MuxCoolMeta> ParseMuxCoolMeta(std::span<const std::byte> meta) {
  auto at = [&](size_t i) { return uint8_t(meta[i]); };
  if (meta.size() < 4) return Fail("invalid metalen");
  MuxCoolMeta m;
  m.ID = uint16_t(at(0) << 8 | at(1));
  m.Status = at(2);
  m.Option = at(3);
  if (m.Status < kNew || m.Status > kKeepAlive) return Failf("unknown status: {}", m.Status);
  // A Keep of four bytes leaves Network 0 and Target unset, so callers must not expect an address
  // on it. End and KeepAlive return here whatever follows.
  if (meta.size() == 4 || (m.Status != kNew && m.Status != kKeep)) {
    if (m.Status == kNew) return Fail("mux.cool: New frame without destination");
    return m;
  }
  if (meta.size() < 4 + 1 + 2 + 1) return Fail("mux.cool: short destination");
  m.Network = at(4);
  if (m.Network != 1 && m.Network != 2) return Failf("mux.cool: unknown network: {}", m.Network);
  const uint16_t port = uint16_t(at(5) << 8 | at(6));
  const uint8_t type = at(7);
  const std::string net = m.Network == 2 ? "udp" : "tcp";
  size_t off = 8, len = 0;
  switch (type) {
    case 1: len = 4; break;
    case 3: len = 16; break;
    case 2:
      if (meta.size() < 9) return Fail("mux.cool: short destination");
      len = at(8);
      off = 9;
      if (len == 0) return Fail("mux.cool: empty domain name");
      break;
    default: return Failf("mux.cool: unknown address type: {}", type);
  }
  // The domain length comes from the client and can be up to 255, so it is compared with the bytes
  // present before the address is read.
  if (meta.size() < off + len) return Fail("mux.cool: short destination");
  const auto* p = reinterpret_cast<const uint8_t*>(meta.data()) + off;
  if (type == 2) {
    m.Target = Addr::Socks(std::string_view(reinterpret_cast<const char*>(p), len), port, net);
  } else {
    m.Target = Addr::FromIp(net, IpAddr::FromSlice(std::span(p, len)), port);
  }
  return m;
}

// With id 7, the data "hi" becomes 00 04 00 07 02 01 00 02 68 69, and an End frame is 00 04 00 07
// 03 00. With end set, data is ignored and no length follows.
std::vector<std::byte> EncodeMuxCoolFrame(uint16_t id, std::span<const std::byte> data, bool end) {
  std::vector<std::byte> v;
  v.reserve(8 + data.size());
  put16(v, 4);
  put16(v, id);
  v.push_back(std::byte(end ? kEnd : kKeep));
  v.push_back(std::byte(end ? 0x00 : 0x01));
  if (!end) {
    put16(v, data.size());
    v.insert(v.end(), data.begin(), data.end());
  }
  return v;
}

Task<Result<void>> ServeMuxCool(ListenerHandlerPtr handler, NetConnPtr conn, Addr src, ConnContext ctx) {
  auto opened = std::make_shared<OpenedTable>();
  auto session = mux::Session::Start(std::move(conn), std::make_unique<Protocol>(opened), sessionConfig());
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    const uint32_t id = static_cast<const mux::Stream&>(**stream).Id();
    auto o = opened->take(id);
    if (!o) continue;  // recorded before the stream was queued: not reached
    if (o->network == 2) {
      asio::co_spawn(session->Executor(),
                     runPackets(handler, std::make_unique<SessionPacketConn>(std::move(*stream), o->target), src,
                                o->target, ctx),
                     logOnError);
    } else {
      handler->NewConnection(std::move(*stream), src, o->target, ctx);
    }
  }
  // The carrier's end (or a cancellation here) ends every session.
  const Error why = session->IsClosed() ? session->CloseError() : errors::Canceled();
  session->Close(why, false);
  if (why.Is(errors::EOF_())) co_return Result<void>{};
  co_return Fail(why);
}

}  // namespace lunvo::listener::handler
