/*
 * Speaks the client side of the VMess proxy protocol: it builds the request header, frames the
 * outgoing body into chunks and decodes the server's answer. NewRequest draws fresh keys for one
 * connection, and both body directions and the response header check depend on that same Request.
 * The first Write sends the header together with the first payload, and the first Read consumes
 * the response header before any body bytes. Each direction keeps its own counters, SHAKE128
 * stream and cipher state, so chunks must be produced and consumed strictly in order. Option
 * changes have to be made before the header is encoded and before the writer and reader are built.
 */
#include "transport/vmess/vmess_client.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "common/net/buffered_conn.h"
#include "common/net/read_full.h"

namespace lunvo::transport::vmess {

namespace {

template <typename T>
void randomFill(T& v) {
  // The length is in bytes, not elements. An empty container is fine, since sizeof does not
  // evaluate v[0]; NewRequest relies on this when the padding is empty.
  RAND_bytes(reinterpret_cast<unsigned char*>(v.data()), int(v.size() * sizeof(v[0])));
}

bool isAead(Security s) { return s == Security::kAes128Gcm || s == Security::kChacha20Poly1305; }
// Every value other than AES-128-GCM maps to ChaCha20-Poly1305, so callers test isAead first.
AeadKind aeadKind(Security s) { return s == Security::kAes128Gcm ? AeadKind::kAes128Gcm : AeadKind::kChacha20Poly1305; }
// Zero security is announced as none; the server can tell the two apart by the chunk option bits,
// which NewRequest does not set for zero.
uint8_t wireSecurity(Security s) { return s == Security::kZero ? uint8_t(Security::kNone) : uint8_t(s); }

// Puts the big-endian counter over the first two IV bytes and keeps bytes 2 to 11, so successive
// chunks get different nonces. Counter 258 gives 1 and 2 as the first bytes. Sender and receiver
// must count the same chunks.
void nonceFor(const Key16& iv, uint16_t counter, std::array<uint8_t, 12>& out) {
  std::copy_n(iv.begin(), 12, out.begin());
  out[0] = uint8_t(counter >> 8);
  out[1] = uint8_t(counter);
}

}  // namespace

// Names match exactly, case included. "auto" does not look at the hardware: it is fixed to
// AES-128-GCM.
Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return Security::kAes128Gcm;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  if (name == "aes-128-cfb") return Security::kAes128Cfb;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  return Failf("unknown security type: {}", name);
}

// Collects hex digits in pairs and skips dashes wherever they stand, so the undashed form is
// accepted too. Exactly 32 digits are needed.
Result<Key16> ParseUUID(std::string_view text) {
  Key16 out{};
  size_t n = 0;
  // The first digit of a pair waits here, and -1 means none is waiting. For "1f", hi becomes 1 and
  // the next digit stores 1 * 16 + 15 = 31.
  int hi = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    // The bound is tested before storing, so a 33rd digit fails here instead of writing past the
    // 16-byte array.
    if (v < 0 || n >= 16) return Failf("invalid UUID (length {})", text.size());
    if (hi < 0) {
      hi = v;
    } else {
      out[n++] = uint8_t(hi * 16 + v);
      hi = -1;
    }
  }
  // Catches input that is too short, and a last digit left without its partner.
  if (n != 16 || hi >= 0) return Failf("invalid UUID (length {})", text.size());
  return out;
}

// Fills in everything random or time-based for one connection. It fails for a host name over 255
// bytes or an address with no host; a mux request needs no destination.
Result<Request> NewRequest(Security security, uint8_t command, const Addr& dst) {
  Request r;
  r.security = security;
  r.command = command;
  r.port = dst.Port();
  if (command == kCmdMux) {
    // A mux request carries no destination, and EncodeHeaderPlain leaves port and address out for
    // this command.
    r.port = 0;
  } else if (dst.IsIp()) {
    const IpAddr& ip = dst.Ip();
    // An IPv4 address wrapped in IPv6 is sent as plain IPv4, four bytes instead of sixteen.
    if (ip.Is4() || ip.Is4In6()) {
      r.addr_type = 1;
      auto b = ip.As4();
      r.addr.assign(b.begin(), b.end());
    } else {
      r.addr_type = 3;
      r.addr.assign(ip.Bytes().begin(), ip.Bytes().end());
    }
  } else if (dst.IsFqdn() && !dst.Fqdn().empty()) {
    const std::string& name = dst.Fqdn();
    // The length travels in a single byte, so 255 is the longest name that can be expressed.
    if (name.size() > 255) return Failf("vmess: host name of {} bytes is longer than 255", name.size());
    r.addr_type = 2;
    // Fills the whole field with the length byte, then the copy overwrites all but the first.
    // "a.com" becomes 5 followed by its five characters.
    r.addr.assign(1 + name.size(), uint8_t(name.size()));
    std::memcpy(r.addr.data() + 1, name.data(), name.size());
  } else {
    return Failf("vmess: address {} has no host", dst.String());
  }
  // The legacy stream cipher goes without length masks (servers that take it expect none).
  if (security == Security::kAes128Cfb) {
    r.option = kOptChunkStream;
  } else if (security != Security::kZero) {
    r.option = kOptChunkStream | kOptChunkMasking;
    if (isAead(security)) r.option |= kOptGlobalPadding;
  }
  randomFill(r.body_key);
  randomFill(r.body_iv);
  std::array<uint8_t, 1> b{};
  randomFill(b);
  // The server repeats this byte at the start of its response header, and ReadHeader compares it.
  r.resp_auth = b[0];
  randomFill(b);
  // At most 15 bytes, because the padding length shares a byte with the security type and has only
  // its upper four bits.
  r.padding.resize(b[0] % 16);
  randomFill(r.padding);
  r.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  randomFill(r.auth_rand);
  randomFill(r.conn_nonce);
  return r;
}

// Lays out the header before encryption. The field order is the wire format, and multi-byte
// numbers are big-endian.
Bytes EncodeHeaderPlain(const Request& r) {
  Bytes h;
  // The fixed fields take at most 45 bytes, checksum included, so 64 avoids a reallocation.
  h.reserve(64 + r.addr.size() + r.padding.size());
  h.push_back(1);
  h.insert(h.end(), r.body_iv.begin(), r.body_iv.end());
  h.insert(h.end(), r.body_key.begin(), r.body_key.end());
  h.push_back(r.resp_auth);
  h.push_back(r.option);
  // Upper half padding length, lower half security: 5 bytes of padding give 0x50 plus the security
  // value.
  h.push_back(uint8_t((r.padding.size() << 4) | wireSecurity(r.security)));
  h.push_back(0);
  h.push_back(r.command);
  if (r.command != kCmdMux) {
    h.push_back(uint8_t(r.port >> 8));
    h.push_back(uint8_t(r.port));
    h.push_back(r.addr_type);
    h.insert(h.end(), r.addr.begin(), r.addr.end());
  }
  h.insert(h.end(), r.padding.begin(), r.padding.end());
  // The checksum covers every byte before it, padding included, so it is computed before its own
  // four bytes are appended.
  const uint32_t f = Fnv1a32(h);
  for (int i = 0; i < 4; ++i) h.push_back(uint8_t(f >> (24 - 8 * i)));
  return h;
}

// Switches between sealed and masked chunk lengths. Without an AEAD security it does nothing, as
// there is no cipher to seal them with. The bit is read when the header is encoded and when the
// framing is built, so a later call would leave the two disagreeing.
void SetAuthenticatedLength(Request& r, bool on) {
  if (!isAead(r.security)) return;
  if (on) {
    r.option |= kOptAuthenticatedLength;
  } else {
    r.option &= uint8_t(~kOptAuthenticatedLength);
  }
}

void SetGlobalPadding(Request& r) {
  // Padding sizes come from the SHAKE128 stream, which exists only when masking is on.
  if (isAead(r.security) && (r.option & kOptChunkMasking)) r.option |= kOptGlobalPadding;
}

// Picks the header format by alter_id: zero means the AEAD header, anything else the legacy one.
// VmessConn tests the same field to choose how the response is read, so both must agree.
Bytes EncodeRequestHeader(const User& user, const Request& r) {
  const Key16 cmd = CmdKey(user.uuid);
  Bytes plain = EncodeHeaderPlain(r);
  if (user.alter_id == 0) return SealAEADHeader(cmd, plain, r.time, r.auth_rand, r.conn_nonce);
  // Legacy: the time, moved by up to 30 s either way, authenticates the user.
  std::array<uint8_t, 1> jitter{};
  randomFill(jitter);
  // The remainder is 0 to 60, so the shift is -30 to +30. A jitter byte of 200 gives 200 % 61 =
  // 17, which moves the time back 13 s.
  const int64_t t = r.time + int64_t(jitter[0] % 61) - 30;
  std::array<uint8_t, 8> ts{};
  for (int i = 0; i < 8; ++i) ts[i] = uint8_t(uint64_t(t) >> (56 - 8 * i));
  // The time itself is not sent, only its HMAC keyed with the user's UUID; the same shifted time
  // also feeds the IV below, so both must use this one ts.
  const Key16 auth = HmacMd5(user.uuid, ts);
  Bytes iv_src;
  for (int i = 0; i < 4; ++i) iv_src.insert(iv_src.end(), ts.begin(), ts.end());
  AesCfb cfb(cmd, Md5(iv_src), true);
  cfb.Apply(plain);
  // The authenticator goes first and unencrypted, because the server needs it to identify the user
  // before it can decrypt the rest.
  Bytes out(auth.begin(), auth.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

// Derives the server-to-client key and IV from the request's own, so nothing more has to be
// exchanged. Legacy uses MD5, otherwise the first 16 bytes of SHA-256.
std::pair<Key16, Key16> ResponseKeys(const Request& r, bool legacy) {
  if (legacy) return {Md5(r.body_key), Md5(r.body_iv)};
  Key16 k{}, iv{};
  auto a = Sha256(r.body_key), b = Sha256(r.body_iv);
  std::copy_n(a.begin(), 16, k.begin());
  std::copy_n(b.begin(), 16, iv.begin());
  return {k, iv};
}

// ---- body ----

namespace {

// How one direction of the body is framed: what authenticates a chunk (nothing, a 4-byte
// FNV-1a checksum in front, or an AEAD tag behind), how its length travels (plain, XORed with
// the SHAKE128 stream, or sealed by its own AEAD), whether SHAKE128 also draws padding, and
// whether the whole body runs through AES-128-CFB.
struct BodyFraming {
  bool chunked = false, masking = false, padding = false;
  size_t overhead = 0;  // authenticator bytes per chunk
  bool fnv = false;
  std::optional<Aead> aead;
  std::optional<Aead> len_aead;
  std::optional<Shake128> shake;
  Key16 iv{};
  // Two counters because body and length are sealed under different keys; each starts at zero and
  // moves once per chunk.
  uint16_t counter = 0, len_counter = 0;

  BodyFraming(const Request& r, const Key16& key, const Key16& iv_) : iv(iv_) {
    chunked = r.option & kOptChunkStream;
    masking = r.option & kOptChunkMasking;
    // Servers draw padding for stream bodies only under an AEAD security.
    padding = masking && (r.option & kOptGlobalPadding) && isAead(r.security);
    if (isAead(r.security)) {
      aead.emplace(aeadKind(r.security), key);
      overhead = 16;
      // The length key is derived from the body key under its own label, so both ciphers can share
      // the IV without reusing a key and nonce pair.
      if (r.option & kOptAuthenticatedLength) len_aead.emplace(aeadKind(r.security), KDF16(key, {"auth_len"}));
    } else if (r.security == Security::kAes128Cfb) {
      fnv = true;
      overhead = 4;
    }
    // Seeded with this direction's IV, so both ends draw the same masks and padding sizes as long
    // as they draw in the same order.
    if (masking) shake.emplace(iv);
  }
  // A sealed length is two bytes plus a 16-byte tag.
  size_t lengthBytes() const { return len_aead ? 18 : 2; }
  // Gives 0 to 63 and consumes one SHAKE128 value even when the result is 0. Call it exactly once
  // per chunk, before the length mask is drawn.
  size_t nextPadding() { return padding ? shake->Next16() % 64 : 0; }
};

}  // namespace

struct ChunkWriter::State {
  BodyFraming f;
  std::optional<AesCfb> cfb;
  State(const Request& r, const Key16& key, const Key16& iv) : f(r, key, iv) {
    if (r.security == Security::kAes128Cfb) cfb.emplace(key, iv, true);
  }
};

ChunkWriter::ChunkWriter(const Request& r, const Key16& key, const Key16& iv)
    : st_(std::make_unique<State>(r, key, iv)) {}
ChunkWriter::~ChunkWriter() = default;

// Appends the framed payload to out and leaves what is already there alone. With 100 bytes under
// AES-128-GCM and 10 of padding, size is 126 and out grows by 128, or by 144 with a sealed length.
// An empty payload adds no chunk, since an empty chunk would end the body.
void ChunkWriter::Append(std::span<const std::byte> payload, std::vector<std::byte>& out) {
  BodyFraming& f = st_->f;
  const size_t begin = out.size();
  if (!f.chunked) {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  for (size_t at = 0; f.chunked && at < payload.size();) {
    const size_t n = std::min(kMaxChunk, payload.size() - at);
    auto piece = payload.subspan(at, n);
    at += n;
    // Padding is drawn before the mask below; decode draws in the same order, and swapping them on
    // one side would garble every later length.
    const size_t pad = f.nextPadding();
    const size_t size = n + f.overhead + pad;
    size_t pos = out.size();
    out.resize(pos + f.lengthBytes() + size);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + pos);
    if (f.len_aead) {
      // The sealed length leaves out the body tag's 16 bytes.
      const uint16_t v = uint16_t(size - 16);
      const std::array<uint8_t, 2> plain{uint8_t(v >> 8), uint8_t(v)};
      std::array<uint8_t, 12> nonce{};
      nonceFor(f.iv, f.len_counter++, nonce);
      f.len_aead->Seal(nonce, {}, plain, dst);
      dst += 18;
    } else {
      const uint16_t field = f.masking ? uint16_t(f.shake->Next16() ^ size) : uint16_t(size);
      dst[0] = uint8_t(field >> 8);
      dst[1] = uint8_t(field);
      dst += 2;
    }
    const auto* src = reinterpret_cast<const uint8_t*>(piece.data());
    if (f.aead) {
      std::array<uint8_t, 12> nonce{};
      nonceFor(f.iv, f.counter++, nonce);
      // Writes the ciphertext and its tag, n + 16 bytes, straight into the space reserved in out.
      f.aead->Seal(nonce, {}, std::span(src, n), dst);
    } else if (f.fnv) {
      const uint32_t h = Fnv1a32(std::span(src, n));
      for (int i = 0; i < 4; ++i) dst[i] = uint8_t(h >> (24 - 8 * i));
      std::memcpy(dst + 4, src, n);
    } else {
      std::memcpy(dst, src, n);
    }
    // Only the amount of padding comes from the shared stream. The content is random, and the
    // receiver skips it by size.
    if (pad > 0) RAND_bytes(dst + n + f.overhead, int(pad));
  }
  // The stream cipher covers length fields and checksums as well, so it runs after framing. It
  // starts at begin because the caller may have put an already encrypted request header in front.
  if (st_->cfb && out.size() > begin) {
    st_->cfb->Apply(std::span(reinterpret_cast<uint8_t*>(out.data() + begin), out.size() - begin));
  }
}

// Adds bytes without chunk framing, but still passes them through the body cipher so its state
// stays in step with what is sent.
void ChunkWriter::AppendRaw(std::span<const std::byte> bytes, std::vector<std::byte>& out) {
  const size_t begin = out.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (st_->cfb) st_->cfb->Apply(std::span(reinterpret_cast<uint8_t*>(out.data() + begin), bytes.size()));
}

struct ResponseReader::State {
  Request req;
  bool legacy;
  // Declared before f, which is built from them: members are initialised in declaration order.
  Key16 key, iv;
  BodyFraming f;
  // The legacy header's answer and, for the legacy stream cipher, the body after it are one
  // AES-128-CFB stream; with the AEAD header the answer body is run through a fresh one.
  std::optional<AesCfb> cfb;
  bool body_cfb = false;
  // Body read-ahead: the largest chunk (an 18-byte sealed length and 65535 + 16 bytes) fits
  // with room to spare, so a read never has to wait for space.
  std::vector<uint8_t> buf = std::vector<uint8_t>(128 * 1024);
  // Bytes from pos up to end are received but not yet decoded.
  size_t pos = 0, end = 0;
  bool have_len = false;  // the current chunk's length is decoded (its mask already drawn)
  size_t cur_size = 0, cur_pad = 0;
  bool ended = false;
  Bytes hold;  // a chunk that did not fit the caller's array
  size_t hold_at = 0;
  State(const Request& r, bool legacy_, std::pair<Key16, Key16> keys)
      : req(r), legacy(legacy_), key(keys.first), iv(keys.second), f(r, key, iv) {
    body_cfb = r.security == Security::kAes128Cfb;
  }
};

ResponseReader::ResponseReader(const Request& r, bool legacy)
    : st_(std::make_unique<State>(r, legacy, ResponseKeys(r, legacy))) {}
// With the keys supplied, the body cipher starts here, so Read can be used without ReadHeader.
ResponseReader::ResponseReader(const Request& r, bool legacy, std::pair<Key16, Key16> keys)
    : st_(std::make_unique<State>(r, legacy, keys)) {
  if (st_->body_cfb) st_->cfb.emplace(st_->key, st_->iv, false);
}
ResponseReader::~ResponseReader() = default;

namespace {
// Reads exactly n bytes, so header parsing never swallows the start of the body.
Task<Result<Bytes>> readBytes(NetConn& in, size_t n) {
  Bytes b(n);
  auto r = co_await common::net::ReadFull(in, std::as_writable_bytes(std::span(b)));
  if (!r) co_return std::unexpected(r.error());
  co_return b;
}
}  // namespace

// Reads and checks the server's header. Call it once, before Read, as it also sets up the cipher
// state the body continues from.
Task<Result<void>> ResponseReader::ReadHeader(NetConn& in) {
  State& s = *st_;
  if (s.legacy) {
    s.cfb.emplace(s.key, s.iv, false);
    auto h = co_await readBytes(in, 4);
    if (!h) co_return std::unexpected(h.error());
    s.cfb->Apply(*h);
    if ((*h)[0] != s.req.resp_auth) co_return std::unexpected(Error::New("unexpected response header"));
    // The command's content is not used, but it must be read and decrypted so that both the
    // connection and the cipher stand at the first body byte.
    auto cmd = co_await readBytes(in, (*h)[3]);
    if (!cmd) co_return std::unexpected(cmd.error());
    s.cfb->Apply(*cmd);
    // Only a CFB body continues this stream. For other securities a cipher left here would be
    // applied to body bytes that were never encrypted with it.
    if (!s.body_cfb) s.cfb.reset();
    co_return Result<void>{};
  }
  if (s.body_cfb) s.cfb.emplace(s.key, s.iv, false);
  // Two length bytes and their 16-byte tag. Length and header each have their own derived key and
  // IV.
  auto lenc = co_await readBytes(in, 18);
  if (!lenc) co_return std::unexpected(lenc.error());
  std::array<uint8_t, 2> len{};
  {
    const Key16 k = KDF16(s.key, {"AEAD Resp Header Len Key"});
    const Bytes iv = KDF(s.iv, {"AEAD Resp Header Len IV"});
    Aead a(AeadKind::kAes128Gcm, k);
    if (!a.Open(std::span<const uint8_t, 12>(iv.data(), 12), {}, *lenc, len.data())) {
      co_return std::unexpected(Error::New("vmess: response header length failed authentication"));
    }
  }
  const size_t L = (size_t(len[0]) << 8) | len[1];
  // The checks below read bytes 0 and 3, so four bytes are the minimum.
  if (L < 4) co_return std::unexpected(Error::New("vmess: response header too short"));
  auto body = co_await readBytes(in, L + 16);
  if (!body) co_return std::unexpected(body.error());
  Bytes plain(L);
  {
    const Key16 k = KDF16(s.key, {"AEAD Resp Header Key"});
    const Bytes iv = KDF(s.iv, {"AEAD Resp Header IV"});
    Aead a(AeadKind::kAes128Gcm, k);
    if (!a.Open(std::span<const uint8_t, 12>(iv.data(), 12), {}, *body, plain.data())) {
      co_return std::unexpected(Error::New("vmess: response header failed authentication"));
    }
  }
  if (plain[0] != s.req.resp_auth) co_return std::unexpected(Error::New("unexpected response header"));
  // The command must fit behind the four fixed bytes: with L = 4 only a length of 0 passes.
  if (size_t(plain[3]) > L - 4) co_return std::unexpected(Error::New("vmess: response command longer than its header"));
  co_return Result<void>{};
}

// Turns buffered bytes into payload without reading from the connection. It fills out with as many
// whole chunks as fit, or just one for a datagram. A result of 0 can mean that more input is
// needed, that the body has ended or that a chunk is waiting in hold.
Result<size_t> ResponseReader::decode(std::span<std::byte> out, bool datagram) {
  State& s = *st_;
  BodyFraming& f = s.f;
  size_t produced = 0;
  while (!s.ended) {
    if (!s.have_len) {
      const size_t lb = f.lengthBytes();
      // Nothing has been drawn or decrypted yet, so stopping here and retrying with more bytes is
      // harmless.
      if (s.end - s.pos < lb) break;
      uint8_t* p = s.buf.data() + s.pos;
      s.cur_pad = f.nextPadding();
      // Decrypts in place and advances the cipher; have_len keeps a later call from doing this
      // twice for the same length.
      if (s.cfb) s.cfb->Apply(std::span(p, lb));
      size_t size = 0;
      if (f.len_aead) {
        std::array<uint8_t, 2> plain{};
        std::array<uint8_t, 12> nonce{};
        nonceFor(f.iv, f.len_counter++, nonce);
        if (!f.len_aead->Open(nonce, {}, std::span(p, lb), plain.data())) {
          return Fail("vmess: chunk length failed authentication");
        }
        size = ((size_t(plain[0]) << 8) | plain[1]) + 16;
      } else {
        uint16_t v = uint16_t((p[0] << 8) | p[1]);
        if (f.masking) v ^= f.shake->Next16();
        size = v;
      }
      s.pos += lb;
      const size_t overhead = f.overhead + s.cur_pad;
      // Without this check, the subtraction that yields n would wrap around to a huge size.
      if (size < overhead) return Fail("vmess: invalid chunk size");
      if (size == overhead) {
        // The empty chunk that ends the body (its padding, if any, is left unread).
        s.ended = true;
        break;
      }
      s.have_len = true;
      s.cur_size = size;
    }
    // Waits for the whole chunk, as its tag or checksum can only be checked over all of it. The
    // decoded length is kept for the next call.
    if (s.end - s.pos < s.cur_size) break;
    const size_t n = s.cur_size - f.overhead - s.cur_pad;
    // When earlier chunks already filled part of out, the loop stops before this one is decrypted,
    // so the cipher and counter are untouched.
    const bool fits = n <= out.size() - produced;
    if (!fits && produced > 0) break;  // it starts the next call
    uint8_t* src = s.buf.data() + s.pos;
    if (s.cfb) s.cfb->Apply(std::span(src, s.cur_size));
    uint8_t* dst = nullptr;
    if (fits) {
      dst = reinterpret_cast<uint8_t*>(out.data() + produced);
    } else {
      s.hold.resize(n);
      s.hold_at = 0;
      dst = s.hold.data();
    }
    if (f.aead) {
      std::array<uint8_t, 12> nonce{};
      nonceFor(f.iv, f.counter++, nonce);
      // The span covers ciphertext and tag but not the padding behind them.
      if (!f.aead->Open(nonce, {}, std::span(src, n + 16), dst)) return Fail("vmess: chunk failed authentication");
    } else if (f.fnv) {
      const uint32_t want = (uint32_t(src[0]) << 24) | (uint32_t(src[1]) << 16) | (uint32_t(src[2]) << 8) | src[3];
      if (Fnv1a32(std::span(src + 4, n)) != want) return Fail("vmess: chunk failed authentication");
      std::memcpy(dst, src + 4, n);
    } else {
      std::memcpy(dst, src, n);
    }
    s.pos += s.cur_size;
    s.have_len = false;
    if (!fits) {
      const size_t k = std::min(out.size(), n);
      if (k > 0) std::memcpy(out.data(), s.hold.data(), k);
      // A datagram's excess is dropped, while a stream keeps it. For a 1500-byte chunk and a
      // 1000-byte array, hold_at becomes 1500 or 1000.
      s.hold_at = datagram ? n : k;
      produced = k;
      break;
    }
    produced += n;
    if (datagram) break;
  }
  return produced;
}

// Serves leftovers from hold first, then decodes what is buffered, and reads from the connection
// only when neither yields anything.
Task<Result<size_t>> ResponseReader::Read(NetConn& in, std::span<std::byte> out, bool datagram) {
  State& s = *st_;
  if (s.hold_at < s.hold.size()) {
    const size_t k = std::min(out.size(), s.hold.size() - s.hold_at);
    std::memcpy(out.data(), s.hold.data() + s.hold_at, k);
    s.hold_at = datagram ? s.hold.size() : s.hold_at + k;
    co_return k;
  }
  // An unchunked body has no framing, so bytes go straight to the caller and its end is the end of
  // the connection.
  if (!s.f.chunked) {
    auto n = co_await in.Read(out);
    if (!n) co_return std::unexpected(n.error());
    if (s.cfb) s.cfb->Apply(std::span(reinterpret_cast<uint8_t*>(out.data()), *n));
    co_return *n;
  }
  for (;;) {
    auto d = decode(out, datagram);
    if (!d) co_return std::unexpected(d.error());
    // Zero is returned when a chunk is held but the caller's array is empty; reading on would
    // replace the held chunk.
    if (*d > 0 || (s.hold_at < s.hold.size())) co_return *d;
    if (s.ended) co_return std::unexpected(errors::EOF_());
    if (s.pos > 0) {
      // Moves the unread bytes to the front so the read below has the rest of the buffer to fill.
      std::memmove(s.buf.data(), s.buf.data() + s.pos, s.end - s.pos);
      s.end -= s.pos;
      s.pos = 0;
    }
    auto n = co_await in.Read(std::as_writable_bytes(std::span(s.buf).subspan(s.end)));
    if (!n || *n == 0) {
      Error e = n ? errors::EOF_() : n.error();
      // Closing between chunks is a normal end. Leftover bytes, or a length whose chunk never
      // came, mean the body was cut off.
      if (e.Is(errors::EOF_()) && (s.end > 0 || s.have_len)) co_return std::unexpected(errors::UnexpectedEOF());
      co_return std::unexpected(e);
    }
    s.end += *n;
  }
}

Task<Result<Bytes>> ResponseReader::ReadChunk(NetConn& in) {
  // The largest payload a chunk can announce is 65535 bytes, so a datagram is never cut short
  // here.
  Bytes b(65536);
  auto n = co_await Read(in, std::as_writable_bytes(std::span(b)), true);
  if (!n) co_return std::unexpected(n.error());
  b.resize(*n);
  co_return b;
}

// ---- connection ----

VmessConn::VmessConn(NetConnPtr&& inner, User user, Request req)
    : common::net::ForwardingConn(std::move(inner)),
      user_(user),
      req_(std::move(req)),
      legacy_(user.alter_id > 0),
      writer_(req_, req_.body_key, req_.body_iv),
      reader_(req_, legacy_) {}

VmessConn::~VmessConn() = default;

// Sends the header in the same inner write as the first payload. An empty first write still sends
// the header, while a later empty one sends nothing.
Task<Result<size_t>> VmessConn::Write(std::span<const std::byte> b) {
  wbuf_.clear();
  if (!sent_) {
    Bytes h = EncodeRequestHeader(user_, req_);
    wbuf_.assign(reinterpret_cast<const std::byte*>(h.data()), reinterpret_cast<const std::byte*>(h.data()) + h.size());
  }
  // A datagram must stay in one chunk to keep its boundary; Append would split a longer one.
  if (req_.command == kCmdUDP && b.size() > ChunkWriter::kMaxChunk) {
    co_return std::unexpected(Error::New(fmt::format("vmess: datagram of {} bytes is too long", b.size())));
  }
  writer_.Append(b, wbuf_);
  if (!wbuf_.empty()) {
    auto w = co_await inner_->Write(wbuf_);
    if (!w) co_return std::unexpected(w.error());
  }
  // Set only after the inner write succeeds, so a failed first write does not count the header as
  // sent.
  sent_ = true;
  co_return b.size();
}

Task<Result<size_t>> VmessConn::Read(std::span<std::byte> b) {
  // The response header is awaited on the first read rather than after sending, so writes do not
  // wait for the server.
  if (!header_read_) {
    if (auto r = co_await reader_.ReadHeader(*inner_); !r) co_return std::unexpected(r.error());
    header_read_ = true;
  }
  co_return co_await reader_.Read(*inner_, b, req_.command == kCmdUDP);
}

}  // namespace lunvo::transport::vmess
