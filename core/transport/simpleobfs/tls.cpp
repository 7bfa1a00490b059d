#include "transport/simpleobfs/tls.h"

#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <ctime>

#include "common/net/forwarding_conn.h"
#include "common/net/read_full.h"
#include "ntp/clock.h"

namespace lunvo::transport::simpleobfs {

namespace {

constexpr size_t kMaxChunk = 16384;

void put16(std::vector<std::byte>& v, size_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}
void put(std::vector<std::byte>& v, std::initializer_list<int> bytes) {
  for (int b : bytes) v.push_back(std::byte(b));
}
void putRandom(std::vector<std::byte>& v, size_t n) {
  const size_t at = v.size();
  v.resize(at + n);
  RAND_bytes(reinterpret_cast<unsigned char*>(v.data() + at), int(n));
}
void put32(std::vector<std::byte>& v, uint32_t x) {
  put16(v, x >> 16);
  put16(v, x & 0xffff);
}

// Reading records: skip the bytes in front of a record's length, then hand out its payload.
// A head read in part is kept, so a read that fails or times out inside it (a timed-out read
// moves no byte) leaves the stream where it was for the next call.
class recordReader {
public:
  Task<Result<size_t>> read(NetConn& c, std::span<std::byte> b, size_t skip) {
    for (;;) {
      if (remain_ > 0) {
        auto n = co_await c.Read(b.first(std::min(b.size(), remain_)));
        if (!n) co_return Fail(n.error());
        remain_ -= *n;
        co_return *n;
      }
      if (head_.empty()) head_.resize(skip + 2);  // a head begun earlier keeps its own size
      if (auto r = co_await common::net::ReadFullFrom(c, head_, got_); !r) co_return Fail(r.error());
      const size_t at = head_.size() - 2;
      remain_ = size_t(uint8_t(head_[at])) << 8 | size_t(uint8_t(head_[at + 1]));
      head_.clear();
      got_ = 0;
      // An empty record carries nothing: the next one is read (a read gives at least a byte).
      skip = 3;
    }
  }
  size_t remain_ = 0;  // payload bytes of the current record not yet handed out
  // A record head has been begun and not finished.
  bool midHead() const { return !head_.empty(); }

private:
  std::vector<std::byte> head_;  // the head being read: skipped bytes, then the length
  size_t got_ = 0;               // bytes of head_ read so far
};

Task<Result<size_t>> writeRecords(NetConn& c, std::span<const std::byte> b, bool& first,
                                  std::function<std::vector<std::byte>(std::span<const std::byte>)> hello) {
  size_t done = 0;
  while (done < b.size()) {
    const size_t n = std::min(kMaxChunk, b.size() - done);
    auto chunk = b.subspan(done, n);
    std::vector<std::byte> rec;
    if (first) {
      rec = hello(chunk);
      first = false;
    } else {
      rec.reserve(5 + n);
      put(rec, {0x17, 0x03, 0x03});
      put16(rec, n);
      rec.insert(rec.end(), chunk.begin(), chunk.end());
    }
    if (auto w = co_await c.Write(rec); !w) co_return Fail(w.error());
    done += n;
  }
  co_return b.size();
}

class tlsObfs final : public common::net::ForwardingConn {
public:
  tlsObfs(NetConnPtr&& c, std::string server) : BasicForwardingConn(std::move(c)), server_(std::move(server)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    // The first record follows the 96-byte ServerHello, the 6-byte ChangeCipherSpec and the
    // 3-byte head of the handshake record that carries the server's first bytes.
    const size_t skip = firstResponse_ ? 105 : 3;
    firstResponse_ = false;
    co_return co_await rr_.read(*inner_, b, skip);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Named first: a temporary with a destructor inside a co_await expression is unsafe on g++ 12.
    std::function<std::vector<std::byte>(std::span<const std::byte>)> hello =
        [host = server_](std::span<const std::byte> p) { return MakeClientHello(p, host); };
    co_return co_await writeRecords(*inner_, b, firstRequest_, std::move(hello));
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  std::string server_;
  recordReader rr_;
  bool firstRequest_ = true, firstResponse_ = true;
};

class tlsObfsServer final : public common::net::ForwardingConn {
public:
  explicit tlsObfsServer(NetConnPtr&& c) : BasicForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (firstRequest_) {
      // The ClientHello up to the session ticket's length: its payload is the client's data.
      firstRequest_ = false;
      co_return co_await rr_.read(*inner_, b, 140);
    }
    if (rr_.remain_ == 0 && !rr_.midHead() && !ticketDone_) {
      // The rest of the hello: server name (type, lengths, name type, host) and five fixed
      // extensions of 66 bytes. What came of it is kept, so a read that fails or times out
      // inside it (which moves no byte) goes on from there on the next call.
      if (sniGot_ < sni_.size()) {
        if (auto r = co_await common::net::ReadFullFrom(*inner_, sni_, sniGot_); !r) co_return Fail(r.error());
        rest_.resize((size_t(uint8_t(sni_[7])) << 8 | size_t(uint8_t(sni_[8]))) + 66);
      }
      if (auto r = co_await common::net::ReadFullFrom(*inner_, rest_, restGot_); !r) co_return Fail(r.error());
      ticketDone_ = true;
      rest_ = {};
    }
    co_return co_await rr_.read(*inner_, b, 3);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    std::function<std::vector<std::byte>(std::span<const std::byte>)> hello = [](std::span<const std::byte> p) {
      return MakeServerHello(p);
    };
    co_return co_await writeRecords(*inner_, b, firstResponse_, std::move(hello));
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  recordReader rr_;
  bool firstRequest_ = true, ticketDone_ = false, firstResponse_ = true;
  std::array<std::byte, 9> sni_{};  // the server name's head, up to the host's length
  size_t sniGot_ = 0;
  std::vector<std::byte> rest_;  // the host and the fixed extensions, skipped
  size_t restGot_ = 0;
};

}  // namespace

std::vector<std::byte> MakeClientHello(std::span<const std::byte> payload, std::string_view host) {
  const size_t p = payload.size(), h = host.size();
  std::vector<std::byte> v;
  v.reserve(217 + p + h);
  put(v, {0x16, 0x03, 0x01});
  put16(v, p + h + 212);
  put(v, {0x01, 0x00});
  put16(v, p + h + 208);
  put(v, {0x03, 0x03});
  put32(v, uint32_t(std::chrono::system_clock::to_time_t(ntp::Now())));
  putRandom(v, 28);
  put(v, {32});
  putRandom(v, 32);
  put16(v, 56);
  for (int s : {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF})
    put16(v, size_t(s));
  put(v, {0x01, 0x00});
  put16(v, p + h + 79);
  put(v, {0x00, 0x23});
  put16(v, p);
  v.insert(v.end(), payload.begin(), payload.end());
  put(v, {0x00, 0x00});
  put16(v, h + 5);
  put16(v, h + 3);
  put(v, {0x00});
  put16(v, h);
  for (char c : host) v.push_back(std::byte(c));
  put(v, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02});
  put(v, {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  put(v, {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03,
          0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03});
  put(v, {0x00, 0x16, 0x00, 0x00});
  put(v, {0x00, 0x17, 0x00, 0x00});
  return v;
}

std::vector<std::byte> MakeServerHello(std::span<const std::byte> payload) {
  std::vector<std::byte> v;
  v.reserve(107 + payload.size());
  put(v, {0x16, 0x03, 0x01});
  put16(v, 91);
  put(v, {0x02, 0x00, 0x00, 87, 0x03, 0x03});
  put32(v, uint32_t(std::time(nullptr)));
  putRandom(v, 28);
  put(v, {32});
  putRandom(v, 32);
  put(v, {0xCC, 0xA8, 0x00});
  put16(v, 15);
  put(v, {0xFF, 0x01, 0x00, 0x01, 0x00});
  put(v, {0x00, 0x17, 0x00, 0x00});
  put(v, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  put(v, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
  put(v, {0x16, 0x03, 0x03});
  put16(v, payload.size());
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

NetConnPtr NewTLSObfs(NetConnPtr&& conn, std::string server) {
  return std::make_unique<tlsObfs>(std::move(conn), std::move(server));
}
NetConnPtr NewTLSObfsServer(NetConnPtr&& conn) { return std::make_unique<tlsObfsServer>(std::move(conn)); }

}  // namespace lunvo::transport::simpleobfs
