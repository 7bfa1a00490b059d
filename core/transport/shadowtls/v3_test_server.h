#pragma once
// For tests only: a ShadowTLS version-3 server written from the protocol, independent of the
// client code. Per connection (blocking, one thread each):
//  1. Reads the ClientHello record and checks its session id: the last 4 of its 32 bytes must
//     be HMAC-SHA1(password, the hello message with those 4 bytes zeroed).
//  2. Forwards the hello to the handshake server (a real TLS server). A hello that fails the
//     check is relayed both ways unchanged from then on (the server looks like a plain relay).
//  3. Otherwise it relays the handshake server's records to the client, taking the server
//     random from the ServerHello; each application-data record's body is XORed with
//     SHA-256(password ‖ server random) and prefixed with the first 4 bytes of a running
//     HMAC-SHA1(password) over the server random and every such (masked) body.
//  4. It relays the client's records to the handshake server until one is an application-data
//     record whose first 4 bytes are the client chain's tag: HMAC-SHA1(password) over server
//     random, "C", then per record its data and the tag itself. From then on the handshake
//     server is dropped and the stream goes to the data upstream (or is echoed when there is
//     none), each direction in application-data records with 4-byte chained tags ("S" for the
//     server's direction).

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lunvo::transport::shadowtls::testing {

class V3Hmac {
public:
  explicit V3Hmac(const std::string& key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    static const unsigned char none = 0;
    EVP_MAC_init(ctx_, key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  }
  V3Hmac(const V3Hmac& o) : ctx_(EVP_MAC_CTX_dup(o.ctx_)) {}
  V3Hmac& operator=(const V3Hmac& o) {
    if (this != &o) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = EVP_MAC_CTX_dup(o.ctx_);
    }
    return *this;
  }
  ~V3Hmac() { EVP_MAC_CTX_free(ctx_); }
  void update(const uint8_t* p, size_t n) { EVP_MAC_update(ctx_, p, n); }
  std::vector<uint8_t> tag() const {
    V3Hmac c(*this);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_MAC_final(c.ctx_, out, &n, sizeof out);
    return {out, out + 4};
  }

private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

class V3Server {
public:
  // dataPort 0: echo the stream back.
  V3Server(std::string password, uint16_t handshakePort, uint16_t dataPort)
      : password_(std::move(password)), hsPort_(handshakePort), dataPort_(dataPort),
        acc_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~V3Server() {
    // A blocked accept is not woken by closing the acceptor: a last connection wakes it.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
    acc_.close(ec);
    std::lock_guard l(mu_);
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  int authorized() const { return authorized_; }
  int fallbacks() const { return fallbacks_; }
  std::string error() const {
    std::lock_guard l(mu_);
    return error_;
  }
  // Each connection sends, right after the switch, one more masked handshake-server record
  // (as when the real server's session ticket races the client's first data record).
  void SendLateHandshakeRecord() { late_ = true; }
  // Each connection writes these bytes to the client right after the switch, before any data.
  void SendRawAfterSwitch(std::vector<uint8_t> b) { raw_ = std::move(b); }
  // The next connection's first data record goes out with a wrong tag.
  void CorruptFirstServerRecord() { corrupt_ = true; }

private:
  using tcp = boost::asio::ip::tcp;
  using Bytes = std::vector<uint8_t>;

  // Stops a helper thread's socket and joins it on every way out of a scope.
  struct Joined {
    std::thread& t;
    tcp::socket& s;
    ~Joined() {
      boost::system::error_code ec;
      s.shutdown(tcp::socket::shutdown_both, ec);
      if (t.joinable()) t.join();
    }
  };

  void acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s = acc_.accept(ec);
      if (ec || stopping_) return;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, s = std::move(s)]() mutable {
        try {
          serve(s);
        } catch (const std::exception& e) {
          std::lock_guard l2(mu_);
          if (error_.empty()) error_ = e.what();
        }
      });
    }
  }

  static Bytes readRecord(tcp::socket& s) {
    Bytes r(5);
    boost::asio::read(s, boost::asio::buffer(r));
    const size_t len = size_t(r[3]) << 8 | r[4];
    r.resize(5 + len);
    boost::asio::read(s, boost::asio::buffer(r.data() + 5, len));
    return r;
  }
  static void pumpRaw(tcp::socket& from, tcp::socket& to) {
    uint8_t b[16384];
    boost::system::error_code ec;
    while (true) {
      const size_t n = from.read_some(boost::asio::buffer(b), ec);
      if (ec) break;
      boost::asio::write(to, boost::asio::buffer(b, n), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  bool helloAuthentic(const Bytes& rec) const {
    // record header 5, type 1, length 3, version 2, random 32, session id length 1
    constexpr size_t kSid = 5 + 1 + 3 + 2 + 32 + 1;
    if (rec.size() < kSid + 32 || rec[0] != 22 || rec[5] != 1 || rec[kSid - 1] != 32) return false;
    Bytes msg(rec.begin() + 5, rec.end());
    const size_t at = kSid - 5 + 28;
    const Bytes got(msg.begin() + at, msg.begin() + at + 4);
    std::fill(msg.begin() + at, msg.begin() + at + 4, 0);
    V3Hmac h(password_);
    h.update(msg.data(), msg.size());
    return h.tag() == got;
  }

  void serve(tcp::socket& c) {
    const Bytes hello = readRecord(c);
    tcp::socket hs(io_);
    hs.connect({boost::asio::ip::make_address("127.0.0.1"), hsPort_});
    boost::asio::write(hs, boost::asio::buffer(hello));
    if (!helloAuthentic(hello)) {
      ++fallbacks_;
      std::thread down([&] { pumpRaw(hs, c); });
      pumpRaw(c, hs);
      down.join();
      return;
    }
    const Bytes sh = readRecord(hs);
    if (sh[0] != 22 || sh.size() < 5 + 38 || sh[5] != 2) throw std::runtime_error("no ServerHello");
    const Bytes random(sh.begin() + 11, sh.begin() + 43);
    boost::asio::write(c, boost::asio::buffer(sh));
    Bytes key(32);
    {
      Bytes m(password_.begin(), password_.end());
      m.insert(m.end(), random.begin(), random.end());
      unsigned n = 0;
      EVP_Digest(m.data(), m.size(), key.data(), &n, EVP_sha256(), nullptr);
    }
    auto seeded = [&](const char* label) {
      V3Hmac h(password_);
      h.update(random.data(), random.size());
      h.update(reinterpret_cast<const uint8_t*>(label), std::strlen(label));
      return h;
    };
    V3Hmac hsTag = seeded(""), clientChain = seeded("C"), serverChain = seeded("S");
    std::mutex writeMu;
    bool switched = false;
    std::thread down([&] {
      try {
        while (true) {
          Bytes r = readRecord(hs);
          std::lock_guard l(writeMu);
          if (switched) return;
          if (r[0] == 23) {
            for (size_t i = 5; i < r.size(); ++i) r[i] ^= key[(i - 5) % 32];
            hsTag.update(r.data() + 5, r.size() - 5);
            const Bytes t = hsTag.tag();
            r.insert(r.begin() + 5, t.begin(), t.end());
            const size_t len = r.size() - 5;
            r[3] = uint8_t(len >> 8), r[4] = uint8_t(len);
          }
          boost::asio::write(c, boost::asio::buffer(r));
        }
      } catch (const std::exception&) {
      }
    });
    Joined downJoined{down, hs};
    Bytes first;
    while (true) {
      Bytes r = readRecord(c);
      if (r[0] == 23 && r.size() > 9) {
        V3Hmac trial = clientChain;
        trial.update(r.data() + 9, r.size() - 9);
        const Bytes t = trial.tag();
        if (std::equal(t.begin(), t.end(), r.begin() + 5)) {
          trial.update(t.data(), t.size());
          clientChain = trial;
          first.assign(r.begin() + 9, r.end());
          break;
        }
      }
      boost::asio::write(hs, boost::asio::buffer(r));
    }
    {
      std::lock_guard l(writeMu);
      switched = true;
    }
    boost::system::error_code ec;
    hs.shutdown(tcp::socket::shutdown_both, ec);
    down.join();
    hs.close(ec);
    ++authorized_;
    if (late_) {
      Bytes r{23, 3, 3, 0, 0};
      Bytes body(300);
      for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7) ^ key[i % 32];
      hsTag.update(body.data(), body.size());
      const Bytes t = hsTag.tag();
      r.insert(r.end(), t.begin(), t.end());
      r.insert(r.end(), body.begin(), body.end());
      r[3] = uint8_t((r.size() - 5) >> 8), r[4] = uint8_t(r.size() - 5);
      boost::asio::write(c, boost::asio::buffer(r));
    }

    if (!raw_.empty()) boost::asio::write(c, boost::asio::buffer(raw_));

    auto sendToClient = [&](const uint8_t* p, size_t n) {
      Bytes rec{23, 3, 3, 0, 0};
      serverChain.update(p, n);
      Bytes t = serverChain.tag();
      serverChain.update(t.data(), t.size());
      if (corrupt_.exchange(false)) t[0] ^= 1;
      rec.insert(rec.end(), t.begin(), t.end());
      rec.insert(rec.end(), p, p + n);
      rec[3] = uint8_t((n + 4) >> 8), rec[4] = uint8_t(n + 4);
      boost::asio::write(c, boost::asio::buffer(rec));
    };
    // Records from the client: each must carry the next tag of the client chain.
    auto nextData = [&]() -> Bytes {
      Bytes r = readRecord(c);
      if (r[0] != 23 || r.size() < 9) throw std::runtime_error("not a data record");
      clientChain.update(r.data() + 9, r.size() - 9);
      const Bytes t = clientChain.tag();
      clientChain.update(t.data(), t.size());
      if (!std::equal(t.begin(), t.end(), r.begin() + 5)) throw std::runtime_error("bad client tag");
      return Bytes(r.begin() + 9, r.end());
    };
    if (dataPort_ == 0) {
      // Echo, in records of at most 1000 bytes to exercise record boundaries on the client.
      Bytes d = std::move(first);
      while (true) {
        for (size_t off = 0; off < d.size(); off += 1000) sendToClient(d.data() + off, std::min<size_t>(1000, d.size() - off));
        try {
          d = nextData();
        } catch (const boost::system::system_error&) {
          return;  // the client went away
        }
      }
    }
    tcp::socket up(io_);
    up.connect({boost::asio::ip::make_address("127.0.0.1"), dataPort_});
    boost::asio::write(up, boost::asio::buffer(first));
    std::thread back;
    Joined backJoined{back, up};
    back = std::thread([&] {
      uint8_t b[16000];
      boost::system::error_code e;
      while (true) {
        const size_t n = up.read_some(boost::asio::buffer(b), e);
        if (e) break;
        try {
          sendToClient(b, n);
        } catch (const std::exception&) {
          break;
        }
      }
      c.shutdown(tcp::socket::shutdown_send, e);
    });
    try {
      while (true) {
        const Bytes d = nextData();
        boost::asio::write(up, boost::asio::buffer(d));
      }
    } catch (const boost::system::system_error&) {
      // the client's end of the stream
    }
    up.shutdown(tcp::socket::shutdown_send, ec);
    back.join();
  }

  std::string password_;
  uint16_t hsPort_, dataPort_;
  boost::asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::string error_;
  std::atomic<int> authorized_{0}, fallbacks_{0};
  std::atomic<bool> corrupt_{false};
  std::atomic<bool> late_{false};
  std::vector<uint8_t> raw_;  // set before connections start
  std::atomic<bool> stopping_{false};
};

}  // namespace lunvo::transport::shadowtls::testing
