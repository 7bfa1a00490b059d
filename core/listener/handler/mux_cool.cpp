/*
 * Splits one carrier connection into Mux.Cool sessions and joins their replies back into it. A
 * single loop reads frame after frame and opens, feeds or closes sessions in a table keyed by id;
 * a new session reaches the handler as one end of a pipe or as a packet association. Replies are
 * written from other tasks, which take turns on one write lock so that frames stay whole. The loop
 * and the reply tasks share the table under a mutex, and sessions left in it are closed when the
 * carrier ends.
 */
#include "listener/handler/mux_cool.h"

#include <boost/asio/co_spawn.hpp>

#include <map>
#include <mutex>

#include "common/net/deadline/pipe.h"
#include "common/net/read_full.h"

namespace lunvo::listener::handler {
namespace {

using common::net::ReadFull;

constexpr size_t kMaxMeta = 512;
constexpr uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;

void put16(std::vector<std::byte>& v, size_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}

// The carrier's write side: frames of all sessions go out whole, one at a time.
struct Carrier {
  std::shared_ptr<NetConn> conn;
  std::unique_ptr<Signal> mu;
  // A channel with room for one signal serves as the write lock: sending fills the slot, and a
  // second sender is suspended until it is free. A std::mutex should not be held across the
  // co_await of the write.
  explicit Carrier(std::shared_ptr<NetConn> c) : conn(std::move(c)), mu(std::make_unique<Signal>(conn->GetExecutor(), 1)) {}
  Task<Result<void>> write(std::vector<std::byte> frame) {
    co_await QuietCancellation();
    auto [ec] = co_await mu->async_send(error_code{}, use_result);
    if (ec) co_return Fail(errors::NetClosed());
    auto w = co_await conn->Write(frame);
    // Frees the slot before the result is looked at, so a failed write does not leave other
    // sessions waiting for the lock.
    mu->try_receive([](error_code) {});
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
};
using CarrierPtr = std::shared_ptr<Carrier>;

// Datagrams of one UDP session: what the carrier reader queues, and replies as Keep frames.
class SessionPacketConn final : public NetPacketConn {
public:
  // Up to 64 datagrams wait for the reader. The target of the New frame stands in as the source
  // when a datagram brings no address.
  SessionPacketConn(CarrierPtr c, uint16_t id, Addr target)
      : carrier_(std::move(c)), id_(id), target_(std::move(target)),
        in_(std::make_unique<BasicChannel<std::vector<std::byte>, Addr>>(carrier_->conn->GetExecutor(), 64)) {}
  // Drops the datagram when the session is not keeping up, as a UDP socket would.
  void Deliver(std::vector<std::byte> d, Addr from) { (void)in_->try_send(error_code{}, std::move(d), std::move(from)); }
  void End() { in_->close(); }
  // A closed queue reads as end of stream, which counts as an ordinary end. A datagram larger than
  // buf is cut: 1500 bytes into a buffer of 1000 give 1000, and the rest is lost.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    co_await QuietCancellation();
    auto [ec, d, from] = co_await in_->async_receive(use_result);
    if (ec) co_return Fail(errors::EOF_());
    const size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return std::pair{n, from.IsValid() ? from : target_};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override {
    // The frame's length field has 16 bits: 65536 would be written as 0, and the client would take
    // the payload for the next frame.
    if (b.size() > 0xffff) co_return Failf("datagram of {} bytes is too long", b.size());
    auto w = co_await carrier_->write(EncodeMuxCoolFrame(id_, b, false));
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  Result<void> Close() override {
    in_->close();
    return {};
  }
  Addr LocalAddr() const override { return carrier_->conn->LocalAddr(); }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return carrier_->conn->GetExecutor(); }

private:
  CarrierPtr carrier_;
  uint16_t id_;
  Addr target_;
  std::unique_ptr<BasicChannel<std::vector<std::byte>, Addr>> in_;
};

struct Session {
  std::shared_ptr<NetConn> pipe;                // TCP: our end of the stream the handler got
  std::shared_ptr<SessionPacketConn> packets;   // UDP
};

struct Sessions {
  std::mutex mu;
  std::map<uint16_t, Session> m;  // guarded by mu
  // Takes the entry out under the lock but ends the session after releasing it, so Close() does
  // not run with mu held. An unknown id is a no-op, so the loop and pump() may both call this.
  void close(uint16_t id) {
    Session s;
    {
      std::lock_guard lock(mu);
      auto it = m.find(id);
      if (it == m.end()) return;
      s = std::move(it->second);
      m.erase(it);
    }
    if (s.pipe) (void)s.pipe->Close();
    if (s.packets) s.packets->End();
  }
};

// A TCP session's replies: what the handler's side writes into the pipe goes out in Keep
// frames; its end sends the End frame.
Task<void> pump(CarrierPtr carrier, std::shared_ptr<NetConn> pipe, uint16_t id, std::shared_ptr<Sessions> sessions) {
  // A read of at most 16384 bytes fits the 16-bit data length of one frame.
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await pipe->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await carrier->write(EncodeMuxCoolFrame(id, std::span(buf).first(*n), false));
    if (!w) break;
  }
  bool known = false;
  {
    std::lock_guard lock(sessions->mu);
    auto it = sessions->m.find(id);
    // The id may have been closed or reused meanwhile. Comparing the pipe keeps this task from
    // closing the newer session or sending an End frame for it.
    known = it != sessions->m.end() && it->second.pipe == pipe;
  }
  if (known) {
    sessions->close(id);
    (void)co_await carrier->write(EncodeMuxCoolFrame(id, {}, true));
  }
}

Task<void> runPackets(ListenerHandlerPtr handler, std::shared_ptr<SessionPacketConn> pc, Addr src, Addr dst,
                      ConnContext ctx) {
  // The association holds its own reference: the session table's stays for deliveries.
  struct Holder final : public NetPacketConn {
    std::shared_ptr<SessionPacketConn> p;
    explicit Holder(std::shared_ptr<SessionPacketConn> q) : p(std::move(q)) {}
    Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override { return p->ReadFrom(b); }
    Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override { return p->WriteTo(b, to); }
    Result<void> Close() override { return p->Close(); }
    Addr LocalAddr() const override { return p->LocalAddr(); }
    Result<void> SetDeadline(Deadline t) override { return p->SetDeadline(t); }
    Result<void> SetReadDeadline(Deadline t) override { return p->SetReadDeadline(t); }
    Result<void> SetWriteDeadline(Deadline t) override { return p->SetWriteDeadline(t); }
    asio::any_io_executor GetExecutor() const override { return p->GetExecutor(); }
  };
  auto r = co_await handler->NewPacketConnection(std::make_unique<Holder>(std::move(pc)), std::move(src),
                                                 std::move(dst), std::move(ctx));
  if (!r) handler->NewError(r.error());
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
  auto ex = conn->GetExecutor();
  auto carrier = std::make_shared<Carrier>(std::shared_ptr<NetConn>(std::move(conn)));
  auto sessions = std::make_shared<Sessions>();
  NetConn& in = *carrier->conn;
  Result<void> out;
  // Both buffers are reused for every frame, so a payload must be copied or completely written
  // before the next turn of the loop. 65535 is the largest value of the data length field.
  std::vector<std::byte> meta(kMaxMeta), data(65535);
  for (;;) {
    std::array<std::byte, 2> len{};
    // End of stream where a frame would start is a normal end and returns success; read errors
    // further into the frame are returned.
    if (auto r = co_await ReadFull(in, len); !r) {
      if (!r.error().Is(errors::EOF_())) out = Fail(r.error());
      break;
    }
    const size_t metaLen = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
    if (metaLen > kMaxMeta || metaLen < 4) {
      out = Fail("invalid metalen");
      break;
    }
    if (auto r = co_await ReadFull(in, std::span(meta).first(metaLen)); !r) {
      out = Fail(r.error());
      break;
    }
    auto m = ParseMuxCoolMeta(std::span(meta).first(metaLen));
    if (!m) {
      out = Fail(m.error());
      break;
    }
    size_t dataLen = 0;
    // Data is read whatever the status, even if it is then ignored, because the next frame starts
    // right after it.
    if (m->Option & 0x01) {
      if (auto r = co_await ReadFull(in, len); !r) {
        out = Fail(r.error());
        break;
      }
      dataLen = size_t(uint8_t(len[0])) << 8 | uint8_t(len[1]);
      if (dataLen > 0) {
        if (auto r = co_await ReadFull(in, std::span(data).first(dataLen)); !r) {
          out = Fail(r.error());
          break;
        }
      }
    }
    auto payload = std::span<const std::byte>(data).first(dataLen);
    if (m->Status == kNew) {
      sessions->close(m->ID);  // a reused id replaces its session
      Session s;
      if (m->Network == 2) {
        s.packets = std::make_shared<SessionPacketConn>(carrier, m->ID, m->Target);
        {
          std::lock_guard lock(sessions->mu);
          // Entered before the task starts and before delivery: data carried by this same New
          // frame finds its session through the table.
          sessions->m[m->ID] = s;
        }
        asio::co_spawn(ex, runPackets(handler, s.packets, src, m->Target, ctx), logOnError);
      } else {
        auto [ours, theirs] = common::net::deadline::Pipe(ex);
        s.pipe = std::shared_ptr<NetConn>(std::move(ours));
        {
          std::lock_guard lock(sessions->mu);
          sessions->m[m->ID] = s;
        }
        asio::co_spawn(ex, pump(carrier, s.pipe, m->ID, sessions), logOnError);
        handler->NewConnection(std::move(theirs), src, m->Target, ctx);
      }
    } else if (m->Status == kEnd) {
      sessions->close(m->ID);
      continue;
    } else if (m->Status == kKeepAlive || dataLen == 0) {
      continue;
    }
    if (dataLen == 0) continue;
    // The copied pointers keep the session alive once the lock is released, so the lock is not
    // held across the write below. Data for an unknown id is discarded.
    Session s;
    {
      std::lock_guard lock(sessions->mu);
      auto it = sessions->m.find(m->ID);
      if (it != sessions->m.end()) s = it->second;
    }
    if (s.packets) {
      s.packets->Deliver(std::vector<std::byte>(payload.begin(), payload.end()), m->Target);
    } else if (s.pipe) {
      // The carrier waits while the session's reader is busy: Mux.Cool has no flow control of
      // its own, so this is what bounds the memory a fast client can make us hold.
      if (auto w = co_await s.pipe->Write(payload); !w) sessions->close(m->ID);
    }
  }
  // Ids are collected first because close() locks mu itself and erases from the map being walked.
  std::vector<uint16_t> ids;
  {
    std::lock_guard lock(sessions->mu);
    for (auto& [id, s] : sessions->m) ids.push_back(id);
  }
  for (auto id : ids) sessions->close(id);
  (void)carrier->conn->Close();
  co_return out;
}

}  // namespace lunvo::listener::handler
