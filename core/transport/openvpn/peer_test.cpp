// Control packets and tls-crypt against Debian's openvpn server, in a network namespace of
// this test process's own: our hard reset must be read by the server and its answer by us.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "transport/openvpn/control.h"

namespace lunvo::transport::openvpn {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class OpenVPNPeer : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("command -v openvpn >/dev/null 2>&1") != 0) GTEST_SKIP() << "openvpn binary is missing";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (not root?)";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    dir_ = fs::temp_directory_path() / ("lunvo-ovpn-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string script =
        "set -e; cd " + dir_.string() +
        "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.crt"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyEncipherment\\n' > ext"
        "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
        " -out server.crt 2>/dev/null"
        "; openvpn --genkey tls-crypt tc.key";
    ASSERT_EQ(std::system(("bash -c '" + Escape(script) + "' ").c_str()), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  void StartServer(int port) {
    std::ofstream(dir_ / "server.conf") << "mode server\ntls-server\nproto udp\nlocal 127.0.0.1\nport " << port
                                        << "\ndev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
                                           "ca ca.crt\ncert server.crt\nkey server.key\ndh none\ntls-crypt tc.key\n"
                                           "data-ciphers AES-256-GCM\nverb 4\n";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int fd = ::open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("openvpn", "openvpn", "--config", "server.conf", nullptr);
      _exit(127);
    }
    // Wait (bounded) for the server to listen.
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(dir_ / "server.log").find("Initialization Sequence Completed") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "openvpn did not start:\n" << ReadFile(dir_ / "server.log");
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(OpenVPNPeer, HardResetIsAnsweredAndAcknowledged) {
  const int port = 21194;
  StartServer(port);
  auto key = DecodeStaticKey(ReadFile(dir_ / "tc.key"));
  ASSERT_TRUE(key) << key.error().message();
  auto tc = TLSCrypt::New(*key, true);
  ASSERT_TRUE(tc);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  auto local = NewSessionID();
  ASSERT_TRUE(local);
  ControlPacket reset;
  reset.op = Opcode::ControlHardResetClientV2;
  reset.localSession = *local;
  reset.messageID = 0;
  auto wire = reset.Encode(&*tc, 1, uint32_t(std::time(nullptr)));
  ASSERT_TRUE(wire);
  ASSERT_EQ(send(fd, wire->data(), wire->size(), 0), ssize_t(wire->size()));

  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "no answer from openvpn:\n" << ReadFile(dir_ / "server.log");
  Bytes buf(2048);
  const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0);
  buf.resize(size_t(n));
  auto answer = DecodeControlPacket(&*tc, buf);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->packet.op, Opcode::ControlHardResetServerV2);
  EXPECT_EQ(answer->packet.keyID, 0);
  EXPECT_EQ(answer->packet.messageID, 0u);
  EXPECT_EQ(answer->packet.ackIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(answer->packet.ackRemoteSession, *local);
  EXPECT_FALSE(IsZero(answer->packet.localSession));
  EXPECT_NE(answer->packet.localSession, *local);
  EXPECT_GT(answer->packetID, 0u);

  // Our own tampered reset is dropped by the server: no answer comes.
  auto bad = reset.Encode(&*tc, 2, uint32_t(std::time(nullptr)));
  ASSERT_TRUE(bad);
  (*bad)[30] ^= 1;
  reset.localSession[0] ^= 0xff;  // a new session, so only authentication stands in the way
  ASSERT_EQ(send(fd, bad->data(), bad->size(), 0), ssize_t(bad->size()));
  // The server may resend its own reset to the first session; anything from a new session
  // would be an answer to the tampered packet.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
       std::chrono::steady_clock::now() < until;) {
    if (poll(&p, 1, 200) != 1) continue;
    Bytes again(2048);
    const ssize_t m = recv(fd, again.data(), again.size(), 0);
    ASSERT_GT(m, 0);
    again.resize(size_t(m));
    auto d = DecodeControlPacket(&*tc, again);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->packet.localSession, answer->packet.localSession);
  }
  EXPECT_NE(ReadFile(dir_ / "server.log").find("tls-crypt unwrapping failed"), std::string::npos)
      << ReadFile(dir_ / "server.log");
  close(fd);
}

}  // namespace
}  // namespace lunvo::transport::openvpn
