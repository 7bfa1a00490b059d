#include "component/loopback/detector.h"

#include <cstdlib>
#include <functional>
#include <mutex>

#include "common/xsync/map.h"
#include "component/iface/iface.h"

namespace lunvo::component::loopback {

struct Detector::Impl {
  common::xsync::Map<AddrPort, bool> connMap;
  common::xsync::Map<uint16_t, bool> packetConnMap;
};

namespace {

// Runs the forget function exactly once: on the first Close, or when the connection is
// destroyed without one (destroying a connection closes its socket).
class Forget {
public:
  explicit Forget(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Forget() { Run(); }
  void Run() { std::call_once(once_, [this] { fn_(); }); }

private:
  std::function<void()> fn_;
  std::once_flag once_;
};

class closeHookConn final : public constant::Conn {
public:
  closeHookConn(constant::ConnPtr&& inner, std::function<void()> forget)
      : inner_(std::move(inner)), forget_(std::move(forget)) {}
  ~closeHookConn() override { forget_.Run(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override {
    forget_.Run();
    return inner_->Close();
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return inner_->WriteBuffer(std::move(b)); }
  NetConn* Upstream() const override { return inner_.get(); }
  // Only Close is changed, so a copy loop may move data on the connection underneath.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

private:
  constant::ConnPtr inner_;
  Forget forget_;
};

class closeHookPacketConn final : public constant::PacketConn {
public:
  closeHookPacketConn(constant::PacketConnPtr&& inner, std::function<void()> forget)
      : inner_(std::move(inner)), forget_(std::move(forget)) {}
  ~closeHookPacketConn() override { forget_.Run(); }

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    return inner_->WriteTo(b, to);
  }
  Result<void> Close() override {
    forget_.Run();
    return inner_->Close();
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return inner_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return inner_->WritePacket(std::move(b), to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  NetPacketConn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return inner_->NeedAdditionalReadDeadline(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

private:
  constant::PacketConnPtr inner_;
  Forget forget_;
};

// The IP and port of a local address, read the way a destination is read from an address.
std::optional<AddrPort> endpointOf(const Addr& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  if (!m.DstIP.IsValid()) return std::nullopt;
  return AddrPort(m.DstIP.Unmap(), m.DstPort);
}

Error refusal(const constant::Metadata& m) {
  return Errorf(fmt::format("%w to: {}", m.RemoteAddress()), ErrReject());
}

}  // namespace

const Error& ErrReject() {
  static const Error e = Error::New("reject loopback connection");
  return e;
}

bool parseDisableSwitch(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Detector Detector::New() {
  static const bool disabled = parseDisableSwitch(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
  return New(disabled);
}

Detector Detector::New(bool disabled) {
  Detector d;
  if (!disabled) d.impl_ = std::make_shared<Impl>();
  return d;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr&& conn) const {
  if (!impl_ || !conn) return std::move(conn);
  auto ep = endpointOf(conn->LocalAddr());
  if (!ep) return std::move(conn);
  impl_->connMap.Store(*ep, true);
  // The wrapper keeps the sets alive: a connection may outlive its adapter.
  return std::make_unique<closeHookConn>(std::move(conn), [impl = impl_, ep = *ep] { impl->connMap.Delete(ep); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr&& conn) const {
  if (!impl_ || !conn) return std::move(conn);
  auto ep = endpointOf(conn->LocalAddr());
  if (!ep) return std::move(conn);
  uint16_t port = ep->Port();
  impl_->packetConnMap.Store(port, true);
  return std::make_unique<closeHookPacketConn>(std::move(conn),
                                               [impl = impl_, port] { impl->packetConnMap.Delete(port); });
}

Result<void> Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!impl_) return {};
  IpAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  if (impl_->connMap.Load(AddrPort(src, metadata.SrcPort)).second) return Fail(refusal(metadata));
  return {};
}

Result<void> Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!impl_) return {};
  IpAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return Fail(local.error());
  if ((*local || src.IsLoopback()) && impl_->packetConnMap.Load(metadata.SrcPort).second) {
    return Fail(refusal(metadata));
  }
  return {};
}

}  // namespace lunvo::component::loopback
