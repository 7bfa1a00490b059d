#pragma once
// The VMess client: the request header (AEAD form, or the legacy form for users with alterId
// above 0), the response header, and the body's chunk stream under each body security, over
// any stream connection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/netconn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "transport/vmess/vmess_crypto.h"

namespace lunvo::transport::vmess {

// Body securities as the header carries them.
enum class Security : uint8_t { kAes128Cfb = 1, kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5, kZero = 6 };
// "auto" (AES-128-GCM here: the machine has AES instructions), "none", "zero", "aes-128-cfb",
// "aes-128-gcm", "chacha20-poly1305"; other names fail with "unknown security type: <name>".
Result<Security> ParseSecurity(std::string_view name);

inline constexpr uint8_t kOptChunkStream = 0x01, kOptChunkMasking = 0x04, kOptGlobalPadding = 0x08,
                         kOptAuthenticatedLength = 0x10;
// kCmdMux carries multiplexed frames (XUDP) and names no destination in the header.
inline constexpr uint8_t kCmdTCP = 1, kCmdUDP = 2, kCmdMux = 3;

struct User {
  Key16 uuid{};
  int alter_id = 0;
};
// A UUID text (with or without hyphens) as 16 bytes.
Result<Key16> ParseUUID(std::string_view text);

// Everything one request fixes; random values are drawn by NewRequest and may be set by tests.
struct Request {
  Security security = Security::kAes128Gcm;
  uint8_t option = 0;
  uint8_t command = kCmdTCP;
  uint8_t addr_type = 1;  // 1 IPv4, 2 name, 3 IPv6
  Bytes addr;             // 4 bytes, length + name, or 16 bytes
  uint16_t port = 0;
  Key16 body_key{}, body_iv{};
  uint8_t resp_auth = 0;
  Bytes padding;  // 0 to 15 random bytes
  int64_t time = 0;
  std::array<uint8_t, 4> auth_rand{};
  std::array<uint8_t, 8> conn_nonce{};
};

// A request to dst with fresh random values; a name over 255 bytes or an address without host
// fails. A kCmdMux request ignores dst.
Result<Request> NewRequest(Security security, uint8_t command, const Addr& dst);

// Sets or clears the authenticated-length option; only the AEAD securities carry it (the
// others have no key to seal a length with), so for them this does nothing.
void SetAuthenticatedLength(Request& r, bool on);
// Sets the global-padding option under an AEAD security with chunk masking (padding lengths
// come from the length mask, and servers pad stream bodies only under an AEAD security); does
// nothing otherwise.
void SetGlobalPadding(Request& r);

// The header plaintext: version, body IV and key, response auth, option, padding length and
// security, 0, command, port, address type, address, padding, FNV-1a of all of that.
Bytes EncodeHeaderPlain(const Request& r);
// The header as sent: the sealed AEAD form for alter_id 0, else the legacy form (HMAC-MD5 of
// the time, then the header under AES-128-CFB).
Bytes EncodeRequestHeader(const User& user, const Request& r);

// Body key and IV of the answer: SHA-256 (AEAD header) or MD5 (legacy header) of the request's.
std::pair<Key16, Key16> ResponseKeys(const Request& r, bool legacy);

// Builds chunks of the body stream.
class ChunkWriter {
public:
  ChunkWriter(const Request& r, const Key16& key, const Key16& iv);
  ~ChunkWriter();
  // Appends the chunks of payload to out (a payload over kMaxChunk goes out as several).
  void Append(std::span<const std::byte> payload, std::vector<std::byte>& out);
  // Appends bytes in place of chunks, run only through the body's stream cipher when it has one
  // (a legacy response header shares that stream with the body that follows it).
  void AppendRaw(std::span<const std::byte> bytes, std::vector<std::byte>& out);
  static constexpr size_t kMaxChunk = 8192;

private:
  struct State;
  std::unique_ptr<State> st_;
};

// Reads the response header and then chunks from a stream. The header is read with exact
// reads; the body through a read-ahead buffer of its own, so one system call brings in many
// chunks and each is opened straight into the caller's array.
class ResponseReader {
public:
  ResponseReader(const Request& r, bool legacy);
  // A reader of the body under the given key and IV with no header in front (a server reads
  // the request body so, with the request's own body key and IV).
  ResponseReader(const Request& r, bool legacy, std::pair<Key16, Key16> keys);
  ~ResponseReader();
  // Reads and checks the response header once.
  Task<Result<void>> ReadHeader(NetConn& in);
  // Body bytes into out: as many whole chunks as fit (reading from in only when no whole
  // chunk is buffered). A chunk larger than what is left of out waits for the next call, or,
  // when nothing was written yet, is handed out over several calls. With datagram set, one
  // call gives one chunk and the part that does not fit out is dropped. The end of the body
  // reads as errors::EOF_().
  Task<Result<size_t>> Read(NetConn& in, std::span<std::byte> out, bool datagram);
  // The next chunk's payload (errors::EOF_() at the end of the body).
  Task<Result<Bytes>> ReadChunk(NetConn& in);

private:
  Result<size_t> decode(std::span<std::byte> out, bool datagram);
  struct State;
  std::unique_ptr<State> st_;
};

// A VMess client stream over inner: the first write carries the header, the first read
// consumes the response header; for UDP (command 2) each write is one datagram chunk and each
// read returns one datagram.
class VmessConn final : public common::net::ForwardingConn, public common::net::HandshakeNeeder {
public:
  VmessConn(NetConnPtr&& inner, User user, Request req);
  ~VmessConn() override;
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool NeedHandshake() const override { return !sent_; }

private:
  User user_;
  Request req_;
  bool legacy_;
  ChunkWriter writer_;
  ResponseReader reader_;
  bool sent_ = false;
  bool header_read_ = false;
  std::vector<std::byte> wbuf_;  // reused by every write: one allocation per connection
};

}  // namespace lunvo::transport::vmess
