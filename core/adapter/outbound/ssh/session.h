#pragma once
// One libssh client connection and the io-thread loop that serves it.

#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::adapter::outbound::ssh {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct Config {
  std::string user;
  std::string password;                // empty: no password method
  std::shared_ptr<const KeyPtr> key;   // absent: no public-key method
  std::vector<std::shared_ptr<const KeyPtr>> hostKeys;  // empty: any host key
  std::string hostKeyAlgorithms;       // comma-separated; empty: the library's defaults
  std::string host;                    // for the handshake's host-key bookkeeping
  int port = 0;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  // Runs the handshake and authentication over fd (owned from here on), then serves the
  // connection from a loop on an io thread. Blocking (libssh's handshake and authentication
  // wait): call through RunBlocking.
  static Result<std::shared_ptr<Session>> Connect(int fd, std::shared_ptr<const Config> config);
  ~Session();

  // A direct-tcpip channel to host:port as a stream.
  Task<Result<NetConnPtr>> OpenChannel(std::string host, uint16_t port, asio::any_io_executor ex);
  bool Alive() const;
  // Ends the connection (its channels end with it).
  void Close();
  // The channels this connection holds open or is still opening, counted by its loop.
  // Blocks the caller until the loop answers: for tests, from a thread of their own.
  size_t OpenChannelsForTest();

  struct Impl;

private:
  explicit Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Runs hook on the blocking pool each time the server confirms a channel, before the dial that
// asked for it hears the answer; an empty hook removes it.
void SetChannelConfirmedHookForTest(std::function<void()> hook);

}  // namespace lunvo::adapter::outbound::ssh
