#include "listener/handler/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>

#include "common/utils/uuid.h"
#include "listener/handler/mux_service.h"
#include "listener/handler/mux_cool.h"
#include "log/log.h"
#include "transport/uot/uot.h"
#include "transport/vmess/packet_addr.h"

namespace lunvo::listener::handler {
namespace {

// One datagram on its way through the dispatcher.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
public:
  Packet(std::vector<std::byte> buff, Addr rAddr, Addr lAddr, PacketWriterPtr writer)
      : buff_(std::move(buff)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), writer_(std::move(writer)) {}
  std::span<const std::byte> Data() const override { return buff_; }
  // Swapping with an empty vector frees the memory, which clear() would keep. A span taken from
  // Data() earlier dangles afterwards.
  void Drop() override { std::vector<std::byte>().swap(buff_); }
  // The client's side, not the listening one: this is the source key the dispatcher maps by. The
  // listening address comes from InAddr().
  Addr LocalAddr() const override { return rAddr_; }
  Addr InAddr() const override { return lAddr_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    if (!from.IsValid()) co_return Fail("address is invalid");
    if (!writer_) co_return Fail(errors::NetClosed());
    co_return co_await writer_->WriteBack(b, from);
  }

private:
  std::vector<std::byte> buff_;
  Addr rAddr_;
  Addr lAddr_;
  PacketWriterPtr writer_;
};

// Replies of one association go out through its packet connection, which the writer keeps
// alive for a reply under way even after the association ended.
class PacketConnWriteBack final : public constant::WriteBack {
public:
  explicit PacketConnWriteBack(std::shared_ptr<NetPacketConn> pc) : pc_(std::move(pc)) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    co_return co_await pc_->WriteTo(b, from);
  }

private:
  std::shared_ptr<NetPacketConn> pc_;
};

// The room for one read. Each datagram gets a buffer of its own, because the packet takes it over.
constexpr size_t kPacketBuffer = 16384;

// The arguments are values because the task outlives the call that spawned it, and self keeps the
// handler alive until the stream is done.
Task<void> runSpecial(ListenerHandlerPtr self, NetConnPtr conn, Addr src, Addr dst, ConnContext ctx) {
  auto r = co_await self->ParseSpecialFqdn(std::move(conn), std::move(src), std::move(dst), std::move(ctx));
  if (!r && !ShouldIgnorePacketError(r.error())) self->NewError(r.error());
}

}  // namespace

// An exact, case-sensitive match. Each name here needs its branch in ParseSpecialFqdn, which
// closes the connection of a name it does not know.
bool IsSpecialFqdn(std::string_view host) {
  return host == kMuxDestination || host == kMuxCoolDestination || host == kUoTLegacyDestination ||
         host == kUoTDestination;
}

// Packets still held by the dispatcher share this writer, so dropping the inner one cuts them all
// off at once and releases the packet connection it keeps alive. A second call does nothing.
void PacketWriter::Forget() {
  std::lock_guard lock(mu_);
  writer_.reset();
}

Task<Result<size_t>> PacketWriter::WriteBack(std::span<const std::byte> b, const Addr& from) {
  constant::WriteBackPtr w;
  {
    // The lock covers only the copy and is released before the co_await, since a mutex must not
    // stay held across a suspension. The copy keeps the inner writer alive if Forget() runs during
    // the write.
    std::lock_guard lock(mu_);
    w = writer_;
  }
  // The association ended: the reply has nowhere to go.
  if (!w) co_return Fail(named_ ? errors::NetClosed().wrap("writeBack to closed connection") : errors::NetClosed());
  co_return co_await w->WriteBack(b, from);
}

constant::MetadataPtr ListenerHandler::BuildMetadata(constant::NetWork network, const Addr& src, const Addr& dst,
                                                     const Addr& inAddr) const {
  return BuildMetadata(network, src, dst, inAddr, ConnContext{});
}

constant::MetadataPtr ListenerHandler::BuildMetadata(constant::NetWork network, const Addr& src, const Addr& dst,
                                                     const Addr& inAddr, const ConnContext& ctx) const {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = config_.Type;
  // Only an IP address is kept raw; for a domain name the pointer stays unset.
  if (src.IsIp()) m->RawSrcAddr = std::make_shared<Addr>(src);
  if (dst.IsIp()) m->RawDstAddr = std::make_shared<Addr>(dst);
  (void)m->SetRemoteAddr(dst);
  adapter::inbound::WithSrcAddr(src)(*m);
  if (inAddr.IsValid()) adapter::inbound::WithInAddr(inAddr)(*m);
  adapter::inbound::ApplyAdditions(*m, config_.Additions);
  // The stream's own additions come last, so they override the listener's.
  adapter::inbound::ApplyAdditions(*m, ctx.Additions);
  // Set after both groups of additions, so the context's user replaces one they named; an empty
  // user leaves theirs in place.
  if (!ctx.User.empty()) adapter::inbound::WithInUser(ctx.User)(*m);
  return m;
}

void ListenerHandler::NewConnection(NetConnPtr&& conn, const Addr& src, const Addr& dst) {
  NewConnection(std::move(conn), src, dst, ConnContext{});
}

void ListenerHandler::NewConnection(NetConnPtr&& conn, const Addr& src, const Addr& dst, const ConnContext& ctx) {
  if (dst.IsFqdn() && IsSpecialFqdn(dst.Fqdn())) {
    // Taken before conn is moved into the task, which then runs on the connection's own executor
    // while this call returns at once.
    auto ex = conn->GetExecutor();
    asio::co_spawn(ex, runSpecial(shared_from_this(), std::move(conn), src, dst, ctx), logOnError);
    return;
  }
  // LocalAddr() has to be read here, because conn is given away below.
  const Addr inAddr = ctx.InAddr.IsValid() ? ctx.InAddr : conn->LocalAddr();
  auto m = BuildMetadata(constant::NetWork::TCP, src, dst, inAddr, ctx);
  config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

// Owns conn and finishes when the multiplexed session or the association does. A destination that
// is not a domain name leaves host empty and falls through to the close at the end.
Task<Result<void>> ListenerHandler::ParseSpecialFqdn(NetConnPtr conn, Addr src, Addr dst, ConnContext ctx) {
  const std::string host = dst.IsFqdn() ? dst.Fqdn() : std::string();
  if (host == kMuxDestination) co_return co_await ServeMux(shared_from_this(), std::move(conn), src, ctx);
  if (host == kMuxCoolDestination) co_return co_await ServeMuxCool(shared_from_this(), std::move(conn), src, ctx);
  if (host == kUoTLegacyDestination) {
    auto pc = transport::uot::PacketConn::Server(std::move(conn), std::nullopt);
    co_return co_await NewPacketConnection(std::move(pc), src, Addr::Udp(*AddrPort::Parse("0.0.0.0:0")), ctx);
  }
  if (host == kUoTDestination) {
    auto req = co_await transport::uot::ReadRequest(*conn);
    if (!req) {
      (void)conn->Close();
      co_return Fail(req.error().wrap("read UoT request"));
    }
    // Copied first, because the request is moved into the packet connection on the next line.
    Addr to = req->Destination;
    auto pc = transport::uot::PacketConn::Server(std::move(conn), std::move(*req));
    co_return co_await NewPacketConnection(std::move(pc), src, std::move(to), ctx);
  }
  (void)conn->Close();
  co_return Fail("not special fqdn");
}

// dst only decides whether the packet-address layer is put on; the metadata takes its destination
// from each datagram read.
Task<Result<void>> ListenerHandler::NewPacketConnection(NetPacketConnPtr conn, Addr src, Addr dst, ConnContext ctx) {
  if (dst.IsFqdn() && dst.Fqdn() == kPacketAddrDestination) {
    conn = std::make_unique<transport::vmess::PacketAddrConn>(std::move(conn));
  }
  std::shared_ptr<NetPacketConn> pc(std::move(conn));
  auto writer = std::make_shared<PacketWriter>(std::make_shared<PacketConnWriteBack>(pc), true);
  const Addr lAddr = ctx.InAddr.IsValid() ? ctx.InAddr : pc->LocalAddr();
  // One source key per association: the dispatcher maps by it, so two associations of the same
  // client never share a mapping.
  const Addr udpSrc = src.IsIp() ? Addr::FromIp("udp", src.Ip(), src.Port()) : src;
  // A new UUID makes the key unique, while the client's real address stays reachable as its raw
  // address and goes into the metadata as udpSrc.
  const Addr rAddr = Addr::Text(std::string(constant::String(config_.Type)), common::utils::NewUUIDV4().String())
                         .WithRaw(std::make_shared<const Addr>(udpSrc));
  Result<void> out;
  for (;;) {
    std::vector<std::byte> buff(kPacketBuffer);
    auto r = co_await pc->ReadFrom(buff);
    if (!r) {
      // Every read error ends the association: a stream out of step never recovers.
      if (!ShouldIgnorePacketError(r.error())) out = Fail(r.error());
      break;
    }
    // Cuts the buffer to the datagram: after a 100-byte read the size goes from 16384 to 100,
    // though the vector keeps its capacity until Drop() or destruction.
    buff.resize(r->first);
    auto m = BuildMetadata(constant::NetWork::UDP, udpSrc, r->second, lAddr, ctx);
    auto p = std::make_shared<Packet>(std::move(buff), rAddr, lAddr, writer);
    config_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  // Forgetting comes before closing, so a late reply gets the closed-connection error instead of
  // reaching a closed packet connection.
  writer->Forget();
  (void)pc->Close();
  co_return out;
}

Task<void> ListenerHandler::HandleSocket(Addr target, NetConnPtr conn, adapter::inbound::Additions more) {
  co_await handleSocket(adapter::inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions),
                        std::move(more));
}

Task<void> ListenerHandler::handleSocket(adapter::inbound::ConnMetadata cm, adapter::inbound::Additions more) {
  if (IsSpecialFqdn(cm.metadata->Host)) {
    ConnContext ctx;
    ctx.Additions = std::move(more);
    const Addr src = cm.conn->RemoteAddr();
    const Addr dst = Addr::Socks(cm.metadata->Host, cm.metadata->DstPort);
    // Its failures close the stream without a log line.
    (void)co_await ParseSpecialFqdn(std::move(cm.conn), src, dst, std::move(ctx));
    co_return;
  }
  adapter::inbound::ApplyAdditions(*cm.metadata, more);
  config_.Tunnel->HandleTCPConn(std::move(cm.conn), std::move(cm.metadata));
}

// src itself is the mapping key here, with no UUID, so datagrams from one source share a key. With
// a null writer, replies fail as on a closed connection.
void ListenerHandler::NewPacket(std::vector<std::byte> payload, const Addr& src, const Addr& dst, const Addr& inAddr,
                                PacketWriterPtr writer) {
  auto m = BuildMetadata(constant::NetWork::UDP, src, dst, inAddr);
  auto p = std::make_shared<Packet>(std::move(payload), src, inAddr, std::move(writer));
  config_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(config_.Type), err.message());
}

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  // The methods use config_.Tunnel without a check, so a null one is refused here.
  if (config.Tunnel == nullptr) return Fail("listener handler without a tunnel");
  return std::make_shared<ListenerHandler>(std::move(config));
}

// Separates the ordinary end of a connection from a failure worth reporting. True only silences
// the error: NewPacketConnection ends the association either way, and then returns success.
bool ShouldIgnorePacketError(const Error& err) {
  if (err.Timeout()) return true;
  for (const Error* e : {&errors::EOF_(), &errors::NetClosed(), &errors::ClosedPipe(), &errors::Canceled(),
                         &errors::DeadlineExceeded(), &errors::ContextDeadline()}) {
    if (err.Is(*e)) return true;
  }
  namespace ae = boost::asio::error;
  // Socket errors can also arrive as plain Asio codes that match none of the errors above, so a
  // reset or an aborted operation is looked up by code.
  for (auto code : {ae::make_error_code(ae::eof), ae::make_error_code(ae::connection_reset),
                    ae::make_error_code(ae::connection_aborted), ae::make_error_code(ae::broken_pipe),
                    ae::make_error_code(ae::operation_aborted), ae::make_error_code(ae::bad_descriptor)}) {
    if (err.HasCode(code)) return true;
  }
  return false;
}

}  // namespace lunvo::listener::handler
