#pragma once
// The "openvpn" outbound: one OpenVPN client session to the server, started by the first dial,
// whose tunnel addresses (from the server's push reply) make a user-space stack device; two
// pump tasks move IP packets between the device and the session. When the session ends (link
// error, the server's renegotiation or silence) both pumps stop, the session and the device
// are dropped, and the next dial starts a new session. Dial, packet-listen and resolve are the
// layer-3 frame's.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/layer3/layer3.h"
#include "common/base/channel.h"
#include "transport/openvpn/config.h"
#include "transport/openvpn/push.h"

namespace lunvo::transport::openvpn {
class Session;
class PacketLink;
}

namespace lunvo::adapter::outbound {

struct OpenVPNOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  int64_t MTU = 0;
  bool UDP = false;  // accepted; the adapter always carries UDP
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
};
LUNVO_DESCRIBE(OpenVPNOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Proto, "proto,omitempty"),
               LUNVO_FIELD(Dev, "dev,omitempty"), LUNVO_FIELD(Cipher, "cipher,omitempty"),
               LUNVO_FIELD(Auth, "auth,omitempty"), LUNVO_FIELD(CA, "ca,omitempty"), LUNVO_FIELD(Cert, "cert,omitempty"),
               LUNVO_FIELD(Key, "key,omitempty"), LUNVO_FIELD(TLSCrypt, "tls-crypt,omitempty"),
               LUNVO_FIELD(Username, "username,omitempty"), LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(MTU, "mtu,omitempty"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(RemoteDnsResolve, "remote-dns-resolve,omitempty"), LUNVO_FIELD(Dns, "dns,omitempty"))

class OpenVPN final : public layer3::Layer3Adapter {
public:
  OpenVPN(BaseOption base, OpenVPNOption option, transport::openvpn::ClientConfig config);
  ~OpenVPN() override;

  // Starts the tunnel when it is not running; concurrent callers wait for one start.
  Task<Result<void>> Start(Context ctx) override;
  // Ends the tunnel for good: every later dial fails with the cancellation error.
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const transport::openvpn::ClientConfig& Config() const { return config_; }
  // Sessions started so far, and the push reply of the running one (tests).
  int SessionsStarted() const;
  std::optional<transport::openvpn::PushReply> Pushed() const;
  std::shared_ptr<transport::openvpn::Session> SessionForTest() const;

private:
  Task<Result<void>> run(Context ctx);
  Task<Result<std::unique_ptr<transport::openvpn::PacketLink>>> openLink(Context ctx);
  void startPacketLoops(std::shared_ptr<transport::openvpn::Session> session, layer3::DevicePtr device);

  OpenVPNOption option_;
  transport::openvpn::ClientConfig config_;
  std::string dialerProxy_;
  Context runCtx_;
  Context::CancelFunc runCancel_;
  Channel<int> runSlot_;  // one start at a time: the wait spans co_awaits

  mutable std::mutex mu_;  // guards what follows
  std::shared_ptr<transport::openvpn::Session> session_;
  std::optional<transport::openvpn::PushReply> pushed_;
  bool running_ = false;
  bool resolverBuilt_ = false;
  int started_ = 0;
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);
void RegisterOpenVPN();

}  // namespace lunvo::adapter::outbound
