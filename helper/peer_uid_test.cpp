#include "peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lunvo::helper {
namespace {

struct LoopbackPair {
  int listener = -1;
  int client = -1;
  int server = -1;
  ~LoopbackPair() {
    for (const int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void connectPair(LoopbackPair& p) {
  p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = loopback(0);
  ASSERT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(p.listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.server = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(p.server, 0);
}

// The server end's view: its own address and its peer's.
void ends(int fd, sockaddr_in& local, sockaddr_in& remote) {
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof remote;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len);
}

TEST(TcpPeerUidTest, FindsTheOwnerOfTheConnectingSocket) {
  LoopbackPair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  sockaddr_in local{};
  sockaddr_in remote{};
  ends(p.server, local, remote);
  const auto uid = TcpPeerUid(local, remote);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
}

TEST(TcpPeerUidTest, UnknownConnectionIsAnError) {
  LoopbackPair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  sockaddr_in local{};
  sockaddr_in remote{};
  ends(p.server, local, remote);
  // A port on which no socket is connected to this one.
  remote.sin_port = htons(1);
  EXPECT_FALSE(TcpPeerUid(local, remote));
}

class ClosedPeerTest : public ::testing::TestWithParam<bool> {};

// A client may send its request and close at once, before the helper looks it up. Its socket
// then lingers as an orphan or a time-wait entry that the kernel reports as owned by root; the
// lookup must fail instead of answering root.
TEST_P(ClosedPeerTest, IsNotFoundAfterItsOwnerClosedIt) {
  LoopbackPair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  sockaddr_in local{};
  sockaddr_in remote{};
  ends(p.server, local, remote);
  ASSERT_EQ(::write(p.client, "POST /stop HTTP/1.1\r\n\r\n", 24), 24);
  if (GetParam()) {
    // An abortive close (RST) removes the socket at once.
    linger lg{1, 0};
    ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(p.client);
  p.client = -1;
  const auto uid = TcpPeerUid(local, remote);
  EXPECT_FALSE(uid) << "found uid " << (uid ? *uid : 0);
}

INSTANTIATE_TEST_SUITE_P(Helper, ClosedPeerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "abortive" : "graceful"; });

}  // namespace
}  // namespace lunvo::helper
