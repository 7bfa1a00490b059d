#include "listener/sing_vless/vless.h"

#include <nlohmann/json.hpp>

#include "common/utils/uuid.h"
#include "listener/kit/drain.h"
#include "listener/kit/kit.h"
#include "listener/sing_vless/request.h"
#include "transport/vless/vision/conn.h"
#include "listener/handler/server_handler.h"
#include "transport/xhttp/http_server.h"

#include <boost/asio/co_spawn.hpp>

namespace lunvo::listener::sing_vless {
namespace vl = transport::vless;

std::string VlessServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  auto& users = j["Users"] = nlohmann::ordered_json::array();
  for (const auto& u : Users) users.push_back({{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}});
  j["Decryption"] = Decryption;
  j["WsPath"] = WsPath;
  j["XHTTPConfig"] = inbound::XHTTPConfigJSON(XHTTPConfig);
  j["GrpcServiceName"] = GrpcServiceName;
  j["Certificate"] = Certificate;
  j["PrivateKey"] = PrivateKey;
  j["ClientAuthType"] = ClientAuthType;
  j["ClientAuthCert"] = ClientAuthCert;
  j["EchKey"] = EchKey;
  j["RealityConfig"] = config::ToJson(RealityConfig);
  j["mux-option"] = config::ToJson(MuxOption);
  return j.dump();
}

void Service::UpdateUsers(const std::vector<VlessUser>& users) {
  Users.clear();
  Flows.clear();
  for (const auto& u : users) {
    Users[common::utils::UUIDMap(u.UUID).bytes] = u.Username;
    Flows[u.Username] = u.Flow;
  }
}

Task<Result<void>> NewConnection(const Service& service, NetConnPtr& stream) {
  auto req = co_await ReadRequest(*stream);
  if (!req) co_return std::unexpected(req.error());
  auto user = service.Users.find(req->User);
  if (user == service.Users.end()) {
    common::utils::UUID id{req->User};
    co_return Fail("unknown UUID: " + id.String());
  }
  const auto flowIt = service.Flows.find(user->second);
  const std::string userFlow = flowIt == service.Flows.end() ? "" : flowIt->second;
  const std::string& flow = req->Addons.Flow;
  if (!flow.empty() && flow != userFlow) {
    co_return Fail("flow mismatch: expected " + (userFlow.empty() ? std::string("none") : userFlow) + ", but got " + flow);
  }
  // The request is in: from here on the stream is the client's.
  (void)stream->SetDeadline(kNoDeadline);
  handler::ConnContext ctx;
  ctx.User = user->second;
  const Addr src = stream->RemoteAddr();
  NetConn* accepted = stream.get();
  NetConnPtr conn = std::make_unique<ServerConn>(std::move(stream));
  if (!flow.empty()) {
    if (flow != vl::kFlowVision) co_return Fail("unknown flow: " + flow);
    auto v = vl::vision::NewConn(std::move(conn), accepted, req->User);
    if (!v) {
      stream = std::move(conn);  // the caller closes what it handed in
      co_return std::unexpected(v.error().wrap("initialize vision"));
    }
    conn = std::move(*v);
  }
  switch (req->Command) {
    case vl::kCommandTCP: service.Handler->NewConnection(std::move(conn), src, req->Destination, ctx); co_return Result<void>{};
    case vl::kCommandUDP: {
      if (!flow.empty()) {
        stream = std::move(conn);
        co_return Fail(std::string(vl::kFlowVision) + " flow does not support UDP");
      }
      NetPacketConnPtr pc = std::make_unique<vl::PacketConn>(std::move(conn), req->Destination);
      auto r = co_await service.Handler->NewPacketConnection(std::move(pc), src, req->Destination, ctx);
      if (!r) service.Handler->NewError(r.error());
      co_return Result<void>{};
    }
    case vl::kCommandMux:
      service.Handler->NewConnection(std::move(conn), src, Addr::Socks(handler::kMuxCoolDestination, 0), ctx);
      co_return Result<void>{};
    default:
      stream = std::move(conn);
      co_return Fail(fmt::format("unknown command: {}", req->Command));
  }
}

Task<void> HandleConn(ServicePtr service, transport::vless::encryption::ServerInstancePtr decryption, NetConnPtr conn) {
  if (decryption) {
    // A failed handshake closes the connection it owned; nothing is sent back (but the noise
    // an unknown 0-RTT ticket gets).
    auto d = co_await decryption->Handshake(std::move(conn));
    if (!d) co_return;
    conn = std::move(*d);
  }
  NetConn* handed = conn.get();
  auto r = co_await NewConnection(*service, conn);
  if (r || !conn) co_return;
  // A request refused before it was accepted (bad header, unknown UUID) gives the stream back
  // unwrapped: a prober gets no early close that would name VLESS.
  if (conn.get() == handed) {
    co_await kit::DrainAfterFailedAuth(std::move(conn));
    co_return;
  }
  (void)conn->Close();
}

Result<std::shared_ptr<transport::xhttp::RequestHandler>> NewXHTTPHandler(
    const XHTTPSettings& x, ServicePtr service, transport::vless::encryption::ServerInstancePtr decryption) {
  transport::xhttp::Config c;
  c.Host = x.Host;
  c.Path = x.Path;
  c.Mode = x.Mode;
  c.XPaddingBytes = x.XPaddingBytes;
  c.XPaddingObfsMode = x.XPaddingObfsMode;
  c.XPaddingKey = x.XPaddingKey;
  c.XPaddingHeader = x.XPaddingHeader;
  c.XPaddingPlacement = x.XPaddingPlacement;
  c.XPaddingMethod = x.XPaddingMethod;
  c.UplinkHTTPMethod = x.UplinkHTTPMethod;
  c.SessionPlacement = x.SessionPlacement;
  c.SessionKey = x.SessionKey;
  c.SeqPlacement = x.SeqPlacement;
  c.SeqKey = x.SeqKey;
  c.UplinkDataPlacement = x.UplinkDataPlacement;
  c.UplinkDataKey = x.UplinkDataKey;
  c.UplinkChunkSize = x.UplinkChunkSize;
  c.NoSSEHeader = x.NoSSEHeader;
  c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
  c.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  // A session has the handshake deadline, from its first request, to carry a request that
  // NewConnection accepts (which clears the deadline of the connection it was handed).
  transport::xhttp::ServerLimits limits;
  limits.HandshakeTimeout = &kit::HandshakeTimeout;
  return transport::xhttp::RequestHandler::New(
      std::move(c),
      [service, decryption](NetConnPtr conn) {
        auto ex = conn->GetExecutor();
        asio::co_spawn(ex, HandleConn(service, decryption, std::move(conn)), logOnError);
      },
      nullptr, std::move(limits));
}

Result<std::shared_ptr<Listener>> Listener::New(const VlessServer& settings, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto h = handler::NewServerHandler(tunnel, constant::Type::Vless, "DEFAULT-VLESS", std::move(additions), settings.MuxOption);
  if (!h) return Fail(h.error());
  auto service = std::make_shared<Service>();
  service->Handler = std::move(*h);
  service->UpdateUsers(settings.Users);
  auto decryption = transport::vless::encryption::NewServer(settings.Decryption);
  if (!decryption) return Fail(decryption.error());
  // From here on a failure also closes the decryption instance, whose ticket clean-up runs
  // until it is closed.
  auto fail = [&](Error e) {
    if (*decryption) (*decryption)->Close();
    return Fail(std::move(e));
  };
  const auto& x = settings.XHTTPConfig;
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "stream-one" && x.Mode != "stream-up" && x.Mode != "packet-up") {
    return fail(Error::New("unsupported xhttp mode"));
  }
  std::shared_ptr<transport::xhttp::RequestHandler> xhttp;
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    auto h = NewXHTTPHandler(x, service, *decryption);
    if (!h) return fail(h.error());
    xhttp = std::move(*h);
  }
  const bool tls = !settings.Certificate.empty() && !settings.PrivateKey.empty();
  if (!tls && settings.RealityConfig.PrivateKey.empty() && !*decryption) {
    return fail(Error::New("disallow using Vless without any certificates/reality/decryption config"));
  }
  auto fc = sing_vmess::FrontConfigOf(settings);
  sing_vmess::StreamHandler streams = [service, dec = *decryption](NetConnPtr c) {
    return HandleConn(service, dec, std::move(c));
  };
  if (xhttp && (!settings.WsPath.empty() || !settings.GrpcServiceName.empty())) {
    // The front keeps its WebSocket and gRPC routes and hands XHTTP every other request.
    fc.ServesHTTP = true;
    fc.OtherHttp1 = [handler = xhttp->AsHandler()](NetConnPtr c) {
      return transport::xhttp::ServeHTTP1(std::move(c), handler);
    };
    fc.OtherHttp2 = [handler = xhttp->AsHandler()](component::h2::StreamPtr s, Context ctx) {
      return transport::xhttp::ServeHTTP2Stream(std::move(s), handler, std::move(ctx));
    };
  } else if (xhttp) {
    // Every accepted stream is HTTP then: the XHTTP handler takes the VLESS streams out of it.
    fc.ServesHTTP = true;
    // An HTTP/2 connection is held to the handshake deadline until one of its requests belongs
    // to an accepted client, then to the idle deadline while it has no request.
    streams = [handler = xhttp->AsHandler()](NetConnPtr c) {
      transport::xhttp::ServeOptions opts{.HandshakeDeadline = kit::HandshakeDeadline(), .IdleTimeout = kit::IdleTimeout()};
      return transport::xhttp::ServeHTTP(std::move(c), "", handler, opts);
    };
  }
  // The front opens every listener last and closes the ones it opened when a later one fails.
  auto front = sing_vmess::ServerFront::New(fc, tunnel, std::move(streams));
  if (!front) return fail(front.error());
  auto self = std::shared_ptr<Listener>(new Listener());
  self->settings_ = settings;
  self->service_ = std::move(service);
  self->front_ = std::move(*front);
  self->decryption_ = std::move(*decryption);
  return self;
}

Listener::~Listener() { (void)Close(); }

std::vector<std::string> Listener::AddrList() const { return front_->AddrList(); }

Result<void> Listener::Close() {
  auto r = front_->Close();
  if (decryption_) decryption_->Close();
  return r;
}

}  // namespace lunvo::listener::sing_vless
