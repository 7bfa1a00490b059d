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
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "transport/openvpn/control.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/framing.h"
#include "transport/openvpn/keepalive.h"
#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/messages.h"
#include "transport/openvpn/push.h"
#include "transport/openvpn/reliable.h"
#include "transport/openvpn/session.h"

#include <openssl/ssl.h>

namespace lunvo::transport::openvpn {
namespace {

namespace fs = std::filesystem;
using common::base::testing::CountingClock;
using common::base::testing::Eventually;

// A file that does not exist gives an empty string, so StartServer can poll the log before the
// server has created it.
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
    // Children forked later inherit the namespace, so the server's port and tun device cannot
    // collide with those of the host. The call needs privileges, hence a skip and not a failure.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (not root?)";
    // A new namespace starts with its loopback interface down, and the tests reach the server at
    // 127.0.0.1.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("lunvo-ovpn-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The CA signs both certificates, and the extension files mark one for server use and the
    // other for client use. With set -e the first failing command ends the shell, so the status
    // asserted below covers the whole script.
    const std::string script =
        "set -e; cd " + dir_.string() +
        "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out ca.crt"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyEncipherment\\n' > ext"
        "; openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
        " -out server.crt 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key -out client.csr 2>/dev/null"
        "; printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n' > cext"
        "; openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile cext"
        " -out client.crt 2>/dev/null"
        "; openvpn --genkey tls-crypt tc.key";
    // The script holds single quotes of its own around the printf texts, so it must be escaped
    // before it is put inside the quotes of bash -c.
    ASSERT_EQ(std::system(("bash -c '" + Escape(script) + "' ").c_str()), 0);
  }
  // Also runs after a skipped SetUp; dir_ is then still empty and nothing is removed.
  void TearDown() override {
    lunvo::testing::EndProcess(socatPid_);
    lunvo::testing::EndProcess(pid_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string Escape(const std::string& s) {
    std::string out;
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens the string again: a'b becomes a'\''b.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  void StartServer(int port, std::string_view proto = "udp", std::string_view topology = "subnet",
                   std::string_view cipher = "AES-256-GCM", std::string_view extra = "") {
    std::ofstream(dir_ / "server.conf") << "mode server\ntls-server\nproto " << proto << "\nlocal 127.0.0.1\nport "
                                        << port << "\ndev tun\ntopology " << topology
                                        << "\nserver 10.8.0.0 255.255.255.0\n"
                                           "ca ca.crt\ncert server.crt\nkey server.key\ndh none\ntls-crypt tc.key\n"
                                           "data-ciphers "
                                        << cipher << "\nverb 4\n"
                                        << extra;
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
    if (Eventually([&] { return ReadFile(dir_ / "server.log").find("Initialization Sequence Completed") != std::string::npos; },
                   std::chrono::seconds(10)))
      return;
    FAIL() << "openvpn did not start:\n" << ReadFile(dir_ / "server.log");
  }

  // A UDP echo on the server's tunnel address.
  void StartUDPEcho(int port) {
    socatPid_ = fork();
    if (socatPid_ == 0) {
      const std::string listen = "UDP4-RECVFROM:" + std::to_string(port) + ",bind=10.8.0.1,fork";
      execlp("socat", "socat", listen.c_str(), "EXEC:cat", nullptr);
      _exit(127);
    }
    const std::string listening = "ss -uln | grep -q '10.8.0.1:" + std::to_string(port) + "'";
    if (Eventually([&] { return std::system(listening.c_str()) == 0; })) return;
    FAIL() << "socat did not start";
  }

  fs::path dir_;
  pid_t pid_ = -1;
  pid_t socatPid_ = -1;
};

// Builds and sends a single reset by hand, with no reliable layer, so that a failure points at the
// packet format or tls-crypt and not at resending or TLS.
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
  // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address and
  // datagrams from elsewhere are not delivered.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  auto local = NewSessionID();
  ASSERT_TRUE(local);
  ControlPacket reset;
  reset.op = Opcode::ControlHardResetClientV2;
  reset.localSession = *local;
  reset.messageID = 0;
  // The number 1 travels with the time in the tls-crypt header. The second packet of this test
  // takes 2, because a number used again would count as a replay.
  auto wire = reset.Encode(&*tc, 1, uint32_t(std::time(nullptr)));
  ASSERT_TRUE(wire);
  ASSERT_EQ(send(fd, wire->data(), wire->size(), 0), ssize_t(wire->size()));

  pollfd p{fd, POLLIN, 0};
  // A UDP server that refuses a packet stays silent, so the log is the only clue when the wait of
  // five seconds runs out.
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
  // The reset went out with message id 0, so the answer has to acknowledge exactly 0 and name our
  // session as the one it acknowledges.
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
    // A quiet 200 ms slice is the good case; the loop simply goes on until the 1500 ms are over.
    if (poll(&p, 1, 200) != 1) continue;
    Bytes again(2048);
    const ssize_t m = recv(fd, again.data(), again.size(), 0);
    ASSERT_GT(m, 0);
    again.resize(size_t(m));
    auto d = DecodeControlPacket(&*tc, again);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->packet.localSession, answer->packet.localSession);
  }
  // Silence alone would also fit a packet that never arrived; the log shows that the server got it
  // and refused it.
  EXPECT_NE(ReadFile(dir_ / "server.log").find("tls-crypt unwrapping failed"), std::string::npos)
      << ReadFile(dir_ / "server.log");
  close(fd);
}


// Drives one client session step by step over a UDP socket: the reliable layer and tls-crypt
// of this package carry a TLS session (OpenSSL over memory buffers), then key-method 2, the push
// exchange and the data channel.
class SyncSession {
public:
  // OpenSSL never touches the socket: Pump puts received TLS bytes into rbio_, and Flush takes
  // outgoing ones from wbio_. The session borrows fd and tc, so the caller closes the descriptor
  // and must keep tc alive as long as the session.
  SyncSession(int fd, bool tcp, bool cert, const TLSCrypt& tc, const fs::path& dir)
      : fd_(fd), tcp_(tcp), tc_(tc), rel_(*NewSessionID()) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, (dir / "ca.crt").c_str(), nullptr);
    // With SSL_VERIFY_PEER the handshake fails unless the server's certificate chains to the test
    // CA loaded above.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Without a certificate the server has to be set up to accept a user name and password
    // instead.
    if (cert) {
      SSL_CTX_use_certificate_file(ctx_, (dir / "client.crt").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, (dir / "client.key").c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // ssl_ takes ownership of both BIOs here, which is why the destructor frees only ssl_ and
    // ctx_.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  ~SyncSession() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Every transmission is wrapped afresh under the next packetID_, resends included. The message
  // id inside the packet stays the same, so the server can spot a repeated message without taking
  // the packet for a replay.
  void Send(const ControlPacket& p) {
    auto w = p.Encode(&tc_, ++packetID_, uint32_t(std::time(nullptr)));
    ASSERT_TRUE(w);
    SendRaw(*w);
  }
  // Takes a finished packet, control or data. Over TCP it gains the frame that marks its length,
  // since a stream keeps no packet borders.
  void SendRaw(const Bytes& packet) {
    Bytes w = packet;
    if (tcp_) w = *EncodeTCPFrame(packet);
    ASSERT_EQ(send(fd_, w.data(), w.size(), 0), ssize_t(w.size()));
  }
  // The next packet from the server within the wait.
  std::optional<Bytes> Receive(int waitMs) {
    // One read from the stream can bring several frames. They are handed out before the socket is
    // polled, or the wait could run out while a whole packet is already here.
    if (tcp_)
      if (auto f = frames_.Next()) return f;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // Zero means the TCP peer has closed. That and an error both count as nothing received, and
    // the deadline in Until ends the wait.
    if (n <= 0) return std::nullopt;
    buf.resize(size_t(n));
    if (!tcp_) return buf;
    EXPECT_FALSE(frames_.Feed(buf));
    // The read may have ended inside a frame, in which case there is no packet to return yet and a
    // later call feeds the rest.
    return frames_.Next();
  }
  // Sends only what the reliable layer returns now; packets that go unacknowledged come back
  // through DueResends in Pump.
  void Queue(Opcode op, std::span<const uint8_t> b) {
    auto q = rel_.Queue(op, b, ReliableState::Clock::now());
    ASSERT_TRUE(q);
    for (auto& p : *q) Send(p);
  }
  // Moves TLS output into control packets.
  void Flush() {
    uint8_t buf[4096];
    // The chunks of up to 4096 bytes need not match TLS records, because the control channel
    // carries TLS as one byte stream. An empty memory BIO gives -1, which ends the loop.
    for (int n; (n = BIO_read(wbio_, buf, sizeof buf)) > 0;) Queue(Opcode::ControlV1, std::span<const uint8_t>(buf, size_t(n)));
  }
  // One round: read what arrives within the wait, feed it on, acknowledge, resend.
  void Pump(int waitMs) {
    if (auto got = Receive(waitMs)) {
      Bytes buf = std::move(*got);
      // The first byte tells control packets from data packets. Only control packets pass through
      // tls-crypt and the reliable layer.
      if (IsControlByte(buf[0])) {
        auto d = DecodeControlPacket(&tc_, buf);
        ASSERT_TRUE(d) << d.error().message();
        // One arriving packet may yield none or several here, hence the loop. TLS bytes must enter
        // rbio_ in message order, or the TLS session would break.
        for (auto& c : rel_.Receive(std::move(d->packet))) {
          if (c.op == Opcode::ControlHardResetServerV2) serverReset_ = true;
          if (c.op == Opcode::ControlV1) BIO_write(rbio_, c.payload.data(), int(c.payload.size()));
        }
      } else {
        // Data packets are kept encrypted, because the keys belong to the test and not to this
        // class.
        data_.push_back(std::move(buf));
      }
    }
    // Runs even when nothing arrived, so acknowledgements and resends keep going during a quiet
    // wait. Coming after the receive step, the acknowledgement can cover the packet just read.
    if (auto ack = rel_.TakeAck()) Send(*ack);
    for (auto& r : rel_.DueResends(ReliableState::Clock::now())) Send(r);
  }
  // Application data from TLS, appended to in_.
  void ReadTLS() {
    uint8_t buf[4096];
    // Stops when rbio_ holds no further complete record; the rest is read on a later call.
    for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) in_.insert(in_.end(), buf, buf + n);
    // Reading can make TLS produce output of its own, which would otherwise sit in wbio_.
    Flush();
  }
  void WriteTLS(std::span<const uint8_t> b) {
    // The memory BIO grows as needed, so one SSL_write takes everything once the handshake is
    // done.
    ASSERT_EQ(SSL_write(ssl_, b.data(), int(b.size())), int(b.size()));
    Flush();
  }
  // Pumps until done() or the time runs out.
  template <typename F>
  bool Until(F done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // Tested before the first Pump, so a condition that already holds costs no wait. It runs
      // again on every round and once more after the deadline, so done has to bear repeated calls.
      if (done()) return true;
      Pump(50);
      // A failed ASSERT inside Pump leaves only Pump; without this check the loop would run on to
      // its deadline.
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }

  int fd_;
  bool tcp_;
  TCPFrameReader frames_;
  const TLSCrypt& tc_;
  ReliableState rel_;
  uint32_t packetID_ = 0;
  // Set by Pump. The test waits for it before it starts TLS, as the control channel needs the
  // server's session first.
  bool serverReset_ = false;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO *rbio_, *wbio_;
  // Decrypted bytes that ReadTLS appends; the test clears them once it has used them.
  Bytes in_;
  std::vector<Bytes> data_;
};

// The Internet checksum: add big-endian 16-bit words, fold the carries back in and invert. For
// example, 0xffff + 0x0002 = 0x10001 folds to 0x0002, and the result is 0xfffd.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. The echo request needs
  // this: 8 header bytes and the 5 of its payload make 13.
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 UDP datagram (no UDP checksum, which IPv4 allows).
Bytes UDPPacket(const IpAddr& src, uint16_t sport, const IpAddr& dst, uint16_t dport, const Bytes& payload) {
  // 20 bytes of IPv4 header and 8 of UDP header. Fields not set below keep the zero the buffer
  // starts with.
  Bytes b(28 + payload.size());
  // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
  b[0] = 0x45;
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[8] = 64;
  b[9] = 17;
  std::memcpy(b.data() + 12, src.As4().data(), 4);
  std::memcpy(b.data() + 16, dst.As4().data(), 4);
  // The sum has to be taken while bytes 10 and 11 are still zero and after every other header
  // field is set.
  const uint16_t hc = Checksum(b.data(), 20);
  b[10] = uint8_t(hc >> 8);
  b[11] = uint8_t(hc);
  b[20] = uint8_t(sport >> 8);
  b[21] = uint8_t(sport);
  b[22] = uint8_t(dport >> 8);
  b[23] = uint8_t(dport);
  // The UDP length counts its own header: an 8-byte payload gives 16.
  b[24] = uint8_t((8 + payload.size()) >> 8);
  b[25] = uint8_t(8 + payload.size());
  std::memcpy(b.data() + 28, payload.data(), payload.size());
  return b;
}

// An IPv4 ICMP echo request from src to dst with the given payload.
Bytes EchoRequest(const IpAddr& src, const IpAddr& dst, uint16_t seq, const Bytes& payload) {
  Bytes b(20 + 8 + payload.size());
  b[0] = 0x45;
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[8] = 64;
  b[9] = 1;
  std::memcpy(b.data() + 12, src.As4().data(), 4);
  std::memcpy(b.data() + 16, dst.As4().data(), 4);
  const uint16_t hc = Checksum(b.data(), 20);
  b[10] = uint8_t(hc >> 8);
  b[11] = uint8_t(hc);
  // ICMP type 8 is an echo request; the code in the next byte stays 0.
  b[20] = 8;
  b[24] = 0x12;
  b[25] = 0x34;
  b[26] = uint8_t(seq >> 8);
  b[27] = uint8_t(seq);
  std::memcpy(b.data() + 28, payload.data(), payload.size());
  // Covers the ICMP header and the payload but not the IP header, and comes last because the
  // identifier, sequence number and payload are all part of it.
  const uint16_t ic = Checksum(b.data() + 20, b.size() - 20);
  b[22] = uint8_t(ic >> 8);
  b[23] = uint8_t(ic);
  return b;
}

// One row of the test table. topology and cipher go into the server's configuration and are then
// expected back in its push reply; name is both the test's suffix and the source of its port.
struct SessionCase {
  std::string name;
  bool tcp;
  std::string topology;
  std::string cipher;
  bool userPass;  // user name and password in place of a client certificate
  bool wrongPassword = false;
};

class OpenVPNSession : public OpenVPNPeer, public ::testing::WithParamInterface<SessionCase> {};

// A checker the server runs for user name and password (the file holds the two lines).
constexpr const char* kAuthScript = "#!/bin/sh\n{ read u; read p; } < \"$1\"\n"
                                    "[ \"$u\" = alice ] && [ \"$p\" = 's3cret' ]\n";

// Walks through a whole connection in protocol order: hard reset, TLS handshake, key-method 2
// records, push exchange, then data packets under the derived keys. Each stage needs the results
// of the one before, so a failed stage ends the test.
TEST_P(OpenVPNSession, CarriesICMPAndUDPEcho) {
  const auto& c = GetParam();
  // Spreads the cases over ports 21200 to 21699 by name.
  const int port = 21200 + int(std::hash<std::string>{}(c.name) % 500);
  std::string extra =
      "push \"route 192.168.77.0 255.255.255.0\"\npush \"dhcp-option DNS 10.8.0.53\"\nkeepalive 1 30\n";
  if (c.userPass) {
    // With via-file the server passes the script a file holding the name and password, and an exit
    // status of 0 accepts the client. The file has to be executable, hence the permissions below.
    std::ofstream(dir_ / "check.sh") << kAuthScript;
    fs::permissions(dir_ / "check.sh", fs::perms::owner_all);
    extra += "verify-client-cert none\nusername-as-common-name\nscript-security 2\n"
             "auth-user-pass-verify " + (dir_ / "check.sh").string() + " via-file\n";
  }
  StartServer(port, c.tcp ? "tcp-server" : "udp", c.topology, c.cipher, extra);
  if (HasFatalFailure()) return;
  auto key = DecodeStaticKey(ReadFile(dir_ / "tc.key"));
  ASSERT_TRUE(key);
  auto tc = TLSCrypt::New(*key, true);
  ASSERT_TRUE(tc);
  const int fd = socket(AF_INET, c.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  SyncSession s(fd, c.tcp, !c.userPass, *tc, dir_);
  // The reset goes through the reliable layer, so Pump can resend it if it is lost.
  s.Queue(Opcode::ControlHardResetClientV2, {});
  ASSERT_TRUE(s.Until([&] { return s.serverReset_; }));
  // The first call only writes the client's opening message into wbio_, and Flush sends it. The
  // calls inside Until then carry on with whatever Pump has fed into rbio_.
  SSL_do_handshake(s.ssl_);
  s.Flush();
  ASSERT_TRUE(s.Until([&] {
    SSL_do_handshake(s.ssl_);
    s.Flush();
    return SSL_is_init_finished(s.ssl_) == 1;
  })) << ReadFile(dir_ / "server.log");
  EXPECT_EQ(SSL_version(s.ssl_), TLS1_3_VERSION);

  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(c.tcp ? "tcp" : "udp", c.cipher, "SHA256"),
                                       InstallScriptPeerInfo(c.cipher), c.userPass ? "alice" : "",
                                       c.userPass ? (c.wrongPassword ? "wrong" : "s3cret") : "");
  ASSERT_TRUE(rec);
  s.WriteTLS(rec->MarshalClient());
  Result<KeyMethod2Record> server = Fail("none yet");
  // The server's record may arrive in pieces, so all bytes so far are parsed again each round
  // until they form a complete record.
  ASSERT_TRUE(s.Until([&] {
    s.ReadTLS();
    server = ParseServerKeyMethod2Record(s.in_);
    return server.has_value();
  })) << server.error().message() << "\n" << ReadFile(dir_ / "server.log");
  // Drops the key-method record, so that the message reader below starts at the first control
  // message.
  s.in_.clear();
  // Messages on this channel end with a zero byte, which size() counts here because it was
  // appended to a std::string.
  const std::string push = std::string("PUSH_REQUEST") + '\0';
  s.WriteTLS(std::span(reinterpret_cast<const uint8_t*>(push.data()), push.size()));
  Result<PushReply> reply = Fail("none yet");
  ControlMessageReader messages;
  ASSERT_TRUE(s.Until([&] {
    s.ReadTLS();
    messages.Feed(s.in_);
    s.in_.clear();
    // A message that does not settle the push exchange yields nothing and the loop goes on;
    // otherwise the step holds either the reply or the server's refusal.
    while (auto m = messages.Next())
      if (auto step = OnPushWaitMessage(*m)) {
        reply = std::move(*step);
        return true;
      }
    return false;
  })) << ReadFile(dir_ / "server.log");
  // The TLS session stands even with a wrong password; the refusal arrives only as a message in
  // this exchange.
  if (c.wrongPassword) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("openvpn server refused authentication: \"AUTH_FAILED"))
        << reply.error().message();
    close(fd);
    return;
  }
  ASSERT_TRUE(reply) << reply.error().message();
  if (c.userPass) {
    EXPECT_NE(ReadFile(dir_ / "server.log").find("authentication succeeded for username 'alice'"), std::string::npos)
        << ReadFile(dir_ / "server.log");
  }
  EXPECT_EQ(reply->cipher, c.cipher);
  // The configured "keepalive 1 30" makes the server push a ping of 1 and a ping-restart of 30.
  EXPECT_EQ(reply->ping, 1);
  EXPECT_EQ(reply->pingRestart, 30);
  EXPECT_EQ(reply->topology, c.topology);
  ASSERT_EQ(reply->prefixes.size(), 1u);
  EXPECT_EQ(reply->prefixes[0].Bits(), c.topology == "subnet" ? 24 : 32);
  EXPECT_EQ(reply->peerAddress.IsValid(), c.topology == "net30");
  EXPECT_NE(reply->peerID, kNoPeerID);
  EXPECT_EQ(reply->dns, std::vector<IpAddr>{*IpAddr::Parse("10.8.0.53")});
  EXPECT_NE(std::find(reply->routes.begin(), reply->routes.end(), PushRoute{*Prefix::Parse("192.168.77.0/24"), {}}),
            reply->routes.end());

  // The keys come from the random sources of both sides and from both session ids, so our own
  // record and the server's are both needed here.
  KeySource2 src;
  src.client = rec->sources.client;
  src.server = server->sources.server;
  ClientConfig cfg;
  cfg.Cipher = reply->cipher;
  auto km = DeriveClientKeyMaterial(cfg.DataCipherKeyLength(), src, s.rel_.Local(), s.rel_.Remote());
  ASSERT_TRUE(km);
  auto dc = DataChannel::New(&*km, reply->cipher, reply->peerID);
  ASSERT_TRUE(dc);
  const IpAddr self = reply->prefixes[0].Addr(), gw = *IpAddr::Parse("10.8.0.1");
  const Bytes payload = {'l', 'u', 'n', 'v', 'o'};
  const auto self4 = self.As4();
  bool echoed = false;
  // Data packets are not resent by the reliable layer, so a lost request is simply followed by the
  // next one, up to 20 tries of one second each.
  for (uint16_t seq = 1; seq <= 20 && !echoed; ++seq) {
    auto pkt = (*dc)->Encrypt(EchoRequest(self, gw, seq, payload));
    ASSERT_TRUE(pkt);
    s.SendRaw(*pkt);
    s.Until([&] { return !s.data_.empty(); }, 1);
    for (auto& d : s.data_) {
      auto ip = (*dc)->Decrypt(d);
      ASSERT_TRUE(ip) << ip.error().message();
      // The server's pings land in the same queue, so a packet counts only if it is ICMP (1), an
      // echo reply (type 0), ends in our payload and is addressed to us. The size is tested first,
      // as the other checks index into the packet.
      if (ip->size() >= 28 && (*ip)[9] == 1 && (*ip)[20] == 0 &&
          Bytes(ip->end() - long(payload.size()), ip->end()) == payload &&
          std::equal(self4.begin(), self4.end(), ip->begin() + 16))
        echoed = true;
    }
    s.data_.clear();
  }
  EXPECT_TRUE(echoed) << ReadFile(dir_ / "server.log");

  // UDP to a socat echo on the server's tunnel address comes back.
  StartUDPEcho(7777);
  if (HasFatalFailure()) return;
  const Bytes msg = {'u', 'd', 'p', '-', 'e', 'c', 'h', 'o'};
  bool udpBack = false;
  for (int attempt = 0; attempt < 10 && !udpBack; ++attempt) {
    auto pkt = (*dc)->Encrypt(UDPPacket(self, 40000, gw, 7777, msg));
    ASSERT_TRUE(pkt);
    s.SendRaw(*pkt);
    s.Until([&] { return !s.data_.empty(); }, 1);
    for (auto& d : s.data_) {
      auto ip = (*dc)->Decrypt(d);
      ASSERT_TRUE(ip) << ip.error().message();
      // The echo comes back with the ports swapped: 0x1e61 is 7777 as the source and 0x9c40 is
      // 40000 as the destination.
      if (ip->size() == 28 + msg.size() && (*ip)[9] == 17 && (*ip)[20] == 0x1e && (*ip)[21] == 0x61 &&
          (*ip)[22] == 0x9c && (*ip)[23] == 0x40 && Bytes(ip->begin() + 28, ip->end()) == msg)
        udpBack = true;
    }
    s.data_.clear();
  }
  EXPECT_TRUE(udpBack);

  // The server's keep-alive arrives as the ping payload inside a data packet.
  bool pinged = false;
  // The server is set to ping each second, so four seconds leave room for several pings.
  s.Until([&] {
    for (auto& d : s.data_) {
      auto plain = (*dc)->Decrypt(d);
      if (plain && IsPingPayload(*plain)) pinged = true;
    }
    s.data_.clear();
    return pinged;
  }, 4);
  EXPECT_TRUE(pinged);
  close(fd);
}


// Passes everything on, counts the data packets the client sends (its pings among them) and
// notes, on the session's clock, when the last packet from the server arrived. The session notes
// a packet's arrival on its own clock read, somewhere between the moment this link hands the
// packet over and the session's next read: on a slow machine the test's clock can move on in
// between, so both ends of that span are kept.
class CountingLink final : public PacketLink {
public:
  CountingLink(std::unique_ptr<PacketLink> inner, std::shared_ptr<CountingClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)), lastRead_(clock_->Peek()), lastDone_(lastRead_) {}
  Task<Result<Bytes>> ReadPacket() override {
    {
      // The session is back for the next packet: it has noted the last one by now.
      std::lock_guard lock(mu_);
      if (handedOver_) lastDone_ = clock_->Peek();
      handedOver_ = false;
    }
    auto p = co_await inner_->ReadPacket();
    if (p) {
      std::lock_guard lock(mu_);
      lastRead_ = clock_->Peek();
      handedOver_ = true;
    }
    co_return p;
  }
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    if (!packet.empty() && (packet[0] >> 3) == uint8_t(Opcode::DataV2)) ++data_;
    return inner_->WritePacket(packet);
  }
  void Close() override { inner_->Close(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  int Data() const { return data_.load(); }
  // The longest the server can have been silent as the session sees it, on the session's clock:
  // since the last packet was handed over.
  std::chrono::nanoseconds Silence() const {
    std::lock_guard lock(mu_);
    return clock_->Peek() - lastRead_;
  }
  // The shortest: since the session came back after the last packet (none while it still holds
  // one).
  std::chrono::nanoseconds ShortestSilence() const {
    std::lock_guard lock(mu_);
    if (handedOver_) return std::chrono::nanoseconds(0);
    return clock_->Peek() - lastDone_;
  }

private:
  std::unique_ptr<PacketLink> inner_;
  std::shared_ptr<CountingClock> clock_;
  std::atomic<int> data_{0};
  mutable std::mutex mu_;
  MonoTime lastRead_;
  MonoTime lastDone_;
  bool handedOver_ = false;
};

template <typename T>
T AwaitOn(const asio::any_io_executor& ex, Task<T> t) {
  auto f = asio::co_spawn(ex, std::move(t), asio::use_future);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the task still refers to the test's frame
  }
  return f.get();
}

// The client's keep-alive runs on the session's clock: a ping once the pushed interval passed
// on it, and the end of the session once the pushed ping-restart passed in silence, with no real
// wait. The server's own pings come every 30 real seconds, after the test is over.
TEST_F(OpenVPNPeer, SessionKeepAliveFollowsTheSessionClock) {
  const int port = 21195;
  StartServer(port, "udp", "subnet", "AES-256-GCM", "keepalive 30 120\n");
  if (HasFatalFailure()) return;
  ClientConfig cfg;
  cfg.RemoteHost = "127.0.0.1";
  cfg.RemotePort = port;
  cfg.Cipher = "AES-256-GCM";
  cfg.CA = ReadFile(dir_ / "ca.crt");
  cfg.Cert = ReadFile(dir_ / "client.crt");
  cfg.Key = ReadFile(dir_ / "client.key");
  cfg.TLSCrypt = ReadFile(dir_ / "tc.key");
  ASSERT_FALSE(Prepare(&cfg));

  const auto ex = DefaultRuntime().IoExecutors()[0];
  asio::ip::udp::socket sock(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto clock = std::make_shared<CountingClock>();
  auto link = std::make_unique<CountingLink>(
      NewDatagramLink(std::make_unique<UdpConn>(std::move(sock)), Addr::Udp(*AddrPort::Parse("127.0.0.1:21195"))),
      clock);
  CountingLink* counted = link.get();
  auto s = Session::New(&cfg, std::move(link), Timers{clock, std::chrono::milliseconds(1)});
  ASSERT_TRUE(s) << s.error().message();
  auto session = *s;
  auto reply = AwaitOn(ex, [](std::shared_ptr<Session> s) -> Task<Result<PushReply>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    co_return co_await s->Handshake(ctx);
  }(session));
  ASSERT_TRUE(reply) << reply.error().message() << "\n" << ReadFile(dir_ / "server.log");
  EXPECT_EQ(reply->ping, 30);
  EXPECT_EQ(reply->pingRestart, 120);

  const int before = counted->Data();
  clock->Advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock->LooksPassed());
  EXPECT_EQ(counted->Data(), before) << "pinged before the interval passed";
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return counted->Data() > before; })) << "no ping once the interval passed";

  // Every packet from the server restarts the silence, and one can come after the clock moved on
  // (the router solicitation the server's kernel sends when its tunnel comes up, forwarded to us,
  // late on a loaded machine): so past
  // the first 119 s the clock moves a second at a time until the session ends, which must come
  // once ping-restart passed since the server's last packet, and not sooner.
  clock->Advance(std::chrono::seconds(89));  // 119 s since the handshake: within the ping-restart
  ASSERT_TRUE(clock->LooksPassed());
  EXPECT_FALSE(session->Err()) << session->Err().message();
  bool ended = false;
  for (int step = 0; step < 240 && !ended; ++step) {
    clock->Advance(std::chrono::seconds(1));
    // Counted from after the move, so that the looks waited for saw the new time (a count taken
    // before it also counts the looks of a test thread held up between the two). The timer stops
    // looking once it ended the session.
    const int looks = clock->Reads();
    ASSERT_TRUE(Eventually([&] { return !!session->Err() || clock->Reads() >= looks + 5; }));
    ended = !!session->Err();
    // (The session may note a packet a step after the link handed it over: the bound is taken
    // from the latest moment it can have noted it, plus the one step of the clock.)
    if (!ended) ASSERT_LE(counted->ShortestSilence(), std::chrono::seconds(121)) << "still up after ping-restart passed";
  }
  ASSERT_TRUE(ended);
  EXPECT_GT(counted->Silence(), std::chrono::seconds(120)) << "ended before ping-restart passed in silence";
  EXPECT_TRUE(session->Err().Is(ErrPingRestart())) << session->Err().message();
  // What arrived before the end is still read; then comes the end's error.
  auto read = AwaitOn(ex, session->ReadIPPacket());
  for (int i = 0; i < 100 && read; ++i) read = AwaitOn(ex, session->ReadIPPacket());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrPingRestart())) << read.error().message();
  session->Close();
}

// Together the rows cover both transports, both topologies, three ciphers and both ways to log in;
// the last row expects a refusal.
INSTANTIATE_TEST_SUITE_P(
    OpenVPN, OpenVPNSession,
    ::testing::Values(SessionCase{"UdpSubnetAES256Cert", false, "subnet", "AES-256-GCM", false},
                      SessionCase{"TcpSubnetChaChaCert", true, "subnet", "CHACHA20-POLY1305", false},
                      SessionCase{"UdpNet30ChaChaUserPass", false, "net30", "CHACHA20-POLY1305", true},
                      SessionCase{"TcpNet30AES128UserPass", true, "net30", "AES-128-GCM", true},
                      SessionCase{"UdpWrongPasswordIsRefused", false, "subnet", "AES-256-GCM", true, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::transport::openvpn
