/*
 * Turns an SSH server into an outbound proxy whose connections are channels of one shared session.
 * NewSsh parses the keys and fills an immutable config without touching the network. The first
 * DialContext goes through connect, which dials the server, hands the raw socket to
 * Session::Connect on a blocking thread and stores the result in session_. Later dials reuse that
 * session while it is alive and only open a channel on it. mu_ guards the short reads and writes
 * of shared state, while a one-slot channel serializes the long connect.
 */
#include "adapter/outbound/ssh/ssh.h"

#include <sstream>


#include "adapter/outbound/ssh/session.h"
#include "adapter/parser.h"
#include "constant/path.h"
#include "constant/safe_file.h"

namespace lunvo::adapter::outbound {

namespace {

// The engine's channel: Asio 1.81's own drops its buffer after a cancelled wait.
using Slot = Signal;

Result<std::shared_ptr<const ssh::KeyPtr>> loadPrivateKey(const SshOption& o) {
  std::string text = o.PrivateKey;
  // The option holds either the key text itself or a path: text with a PEM-style "PRIVATE KEY"
  // marker is used directly, anything else is resolved and read as a file.
  if (text.find("PRIVATE KEY") == std::string::npos) {
    auto& p = constant::Path();
    std::string file = p.Resolve(o.PrivateKey);
    auto read = constant::ReadSafeFile(p, file);
    if (!read) {
      // A refused path keeps its own error, while other read failures share one message naming the
      // resolved file.
      if (read.error().Is(constant::ErrNotSafePath())) return Fail(read.error());
      return Failf("open {}: no such file or unreadable", file);
    }
    text = std::move(*read);
  }
  ssh_key key = nullptr;
  const char* pass = o.PrivateKeyPassphrase.empty() ? nullptr : o.PrivateKeyPassphrase.c_str();
  if (ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &key) != SSH_OK)
    return Fail("ssh: cannot parse the private key (or wrong passphrase)");
  return std::make_shared<const ssh::KeyPtr>(key);
}

// Takes the first two words of a line such as "ssh-ed25519 AAAA... comment": the key type and its
// base64 body. Further words are ignored.
Result<std::shared_ptr<const ssh::KeyPtr>> parseHostKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  ssh_key key = nullptr;
  enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
  if (type.empty() || b64.empty() || t == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(b64.c_str(), t, &key) != SSH_OK)
    return Failf("parse host key :{}", line);
  return std::make_shared<const ssh::KeyPtr>(key);
}

}  // namespace

Ssh::Ssh(BaseOption base, const SshOption& option, std::shared_ptr<const ssh::Config> config)
    : Base(std::move(base)), dialerProxy_(option.DialerProxy), config_(std::move(config)) {
  SetDialer(option.NewDialer(DialOptions()));
}

Ssh::~Ssh() = default;

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

int Ssh::ConnectionsOpened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

size_t Ssh::OpenChannelsForTest() const {
  std::shared_ptr<ssh::Session> s;
  {
    // Only the pointer is copied under the lock; the call below blocks on the session's thread,
    // and holding mu_ meanwhile would stall dials.
    std::lock_guard lk(mu_);
    s = session_;
  }
  return s ? s->OpenChannelsForTest() : 0;
}

Task<Result<std::shared_ptr<ssh::Session>>> Ssh::connect(Context ctx) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    if (!connectSlot_) connectSlot_ = std::make_shared<Slot>(ex, 1);
    slot = std::static_pointer_cast<Slot>(connectSlot_);
  }
  // One connect at a time: dials that arrive meanwhile wait and share its session.
  auto [ec] = co_await slot->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errors::Canceled());
  // Frees the slot on every exit from here on, errors included; otherwise the next dial would wait
  // for it forever.
  struct Release {
    std::shared_ptr<Slot> s;
    ~Release() { s->try_receive([](auto...) {}); }
  } release{slot};
  {
    std::lock_guard lk(mu_);
    // Checked only once the slot is held: if three dials arrive together, the first connects and
    // the other two find its session here, so opened_ rises by 1, not 3.
    if (session_ && session_->Alive()) co_return session_;
  }
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(c.error());
  auto* sock = (*c)->RawTcpSocket();
  if (!sock) co_return Fail("ssh: the connection to the server is not a kernel socket");
  boost::system::error_code rec;
  // Detaches the descriptor from Asio, so that destroying the dialed connection no longer closes
  // it; Session::Connect takes it over.
  int fd = sock->release(rec);
  if (rec) co_return Fail(Error::FromCode("ssh: taking the socket", rec));
  // An ending context aborts the handshake by shutting the socket down under it.
  auto stop = ctx.AfterFunc([fd] { ::shutdown(fd, SHUT_RDWR); });
  // Named first: a temporary with a destructor inside a co_await expression is unsafe on g++ 12.
  std::function<Result<std::shared_ptr<ssh::Session>>()> handshake = [fd, cfg = config_] {
    return ssh::Session::Connect(fd, cfg);
  };
  auto s = co_await RunBlocking(std::move(handshake));
  const bool notFired = stop();
  // If the context ended during the handshake, its error is reported instead of the handshake
  // failure that the shutdown caused.
  if (!notFired && ctx.Err()) co_return Fail(ctx.Err());
  if (!s) co_return Fail(s.error());
  // Locked only after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lk(mu_);
  session_ = *s;
  ++opened_;
  co_return *s;
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto s = co_await connect(ctx);
  if (!s) co_return Fail(s.error());
  // A host name is preferred over the address and goes to the server unresolved.
  const std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  auto ex = co_await asio::this_coro::executor;
  auto op = (*s)->OpenChannel(host, metadata->DstPort, ex);
  auto ch = co_await WithContext(ctx, std::move(op));
  if (!ch) co_return Fail(ch.error());
  co_return NewConn(std::move(*ch), *this);
}

Result<void> Ssh::Close() {
  std::shared_ptr<ssh::Session> s;
  {
    std::lock_guard lk(mu_);
    // session_ stays set after closing; connect tests Alive() before reusing it.
    s = session_;
  }
  if (s) s->Close();
  return {};
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  auto cfg = std::make_shared<ssh::Config>();
  cfg->user = option.UserName;
  cfg->password = option.Password;
  cfg->host = option.Server;
  cfg->port = int(option.Port);
  if (!option.PrivateKey.empty()) {
    auto k = loadPrivateKey(option);
    if (!k) return Fail(k.error());
    cfg->key = std::move(*k);
  }
  for (const auto& line : option.HostKey) {
    auto k = parseHostKey(line);
    if (!k) return Fail(k.error());
    cfg->hostKeys.push_back(std::move(*k));
  }
  for (const auto& a : option.HostKeyAlgorithms) {
    // Joins the names as libssh expects them: "ssh-ed25519" and "rsa-sha2-512" become
    // "ssh-ed25519,rsa-sha2-512".
    if (!cfg->hostKeyAlgorithms.empty()) cfg->hostKeyAlgorithms += ",";
    cfg->hostKeyAlgorithms += a;
  }
  auto addr = JoinHostPort(option.Server, option.Port);
  auto base = NewBaseOption(option, option.Name, addr, constant::AdapterType::Ssh, false);
  return std::make_shared<Ssh>(std::move(base), option, std::move(cfg));
}

void RegisterSsh() {
  RegisterProxyKind("ssh", MakeProxyKind<SshOption>([](const SshOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewSsh(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
