#pragma once
// The "ssh" outbound: TCP connections as direct-tcpip channels of one SSH connection (libssh),
// opened on the first dial, shared by later dials and opened again after it ends.
//
// libssh is a blocking library: each SSH connection is served by one thread of its own (never
// one per proxied connection), which runs the library's event loop and performs the channel
// operations the connections post to it; io threads only exchange messages with it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/frame.h"

namespace lunvo::adapter::outbound {

struct SshOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
};
LUNVO_DESCRIBE(SshOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"), LUNVO_FIELD(Server, "server"),
               LUNVO_FIELD(Port, "port"), LUNVO_FIELD(UserName, "username,omitempty"),
               LUNVO_FIELD(Password, "password,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(PrivateKeyPassphrase, "private-key-passphrase,omitempty"),
               LUNVO_FIELD(HostKey, "host-key,omitempty"), LUNVO_FIELD(HostKeyAlgorithms, "host-key-algorithms,omitempty"))

namespace ssh {
class Session;
struct Config;
}  // namespace ssh

class Ssh final : public Base {
public:
  Ssh(BaseOption base, const SshOption& option, std::shared_ptr<const ssh::Config> config);
  ~Ssh() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;
  // The number of SSH connections opened so far (tests watch sharing and reconnection).
  int ConnectionsOpened() const;
  // The channels the current SSH connection holds open or is opening (0 without one). Blocks
  // until the connection's thread answers: tests only, from a thread of their own.
  size_t OpenChannelsForTest() const;

private:
  Task<Result<std::shared_ptr<ssh::Session>>> connect(Context ctx);

  std::string dialerProxy_;
  std::shared_ptr<const ssh::Config> config_;
  // One connect at a time: a one-slot channel, since the wait spans co_awaits.
  std::shared_ptr<void> connectSlot_;
  mutable std::mutex mu_;
  std::shared_ptr<ssh::Session> session_;  // guarded by mu_
  int opened_ = 0;                         // guarded by mu_
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);
void RegisterSsh();

}  // namespace lunvo::adapter::outbound
