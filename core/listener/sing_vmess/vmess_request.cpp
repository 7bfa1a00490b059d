/*
 * Turns the first bytes of a connection into an authenticated request, then carries the body both
 * ways. ReadRequestHeader matches the leading 16-byte id against the users' AEAD keys and, failing
 * that, against the legacy table if one is given. The two paths decrypt differently but meet in
 * DecodeHeaderPlain, which alone judges the plaintext, and both must pass the ReplayFilter before
 * a request is accepted. ServerConn then takes its keys from the accepted request and puts the
 * answer header in front of its first write.
 */
#include "listener/sing_vmess/vmess_request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/net/read_full.h"

namespace lunvo::listener::sing_vmess {
namespace vm = transport::vmess;

namespace {

Key16 ecbDecrypt(const Key16& key, const Key16& in) {
  Key16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, OpenSSL holds back the last block while decrypting, and the single block
  // handled here would never reach out.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

// The ids form a chain, so a smaller count gives a prefix of the list for a larger one. The result
// depends on nothing but uuid and count, which lets client and server reach the same ids
// separately.
std::vector<Key16> AlterIDs(const Key16& uuid, int count) {
  std::vector<Key16> out;
  Key16 prev = uuid;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> in(prev.begin(), prev.end());
    const std::string_view salt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
    in.insert(in.end(), salt.begin(), salt.end());
    Key16 next = vm::Md5(in);
    // in keeps growing, so every further round hashes a new input and the loop cannot repeat the
    // same digest for ever.
    while (next == prev) {
      const std::string_view again = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
      in.insert(in.end(), again.begin(), again.end());
      next = vm::Md5(in);
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

UserKey MakeUserKey(std::string name, const Key16& uuid, int alterID) {
  UserKey u;
  u.Name = std::move(name);
  u.UUID = uuid;
  u.CmdKey = vm::CmdKey(uuid);
  u.AuthKey = vm::KDF16(u.CmdKey, {"AES Auth ID Encryption"});
  // An alterID of 2 gives three ids, the UUID and two drawn from it. With 0 the list stays empty
  // and LegacyAuth::Find can never match this user.
  if (alterID > 0) {
    u.LegacyIDs.push_back(uuid);
    auto alter = AlterIDs(uuid, alterID);
    u.LegacyIDs.insert(u.LegacyIDs.end(), alter.begin(), alter.end());
  }
  return u;
}

// Looks auth up among precomputed HMACs, which also tells which second the client used;
// readLegacyHeader needs it for the IV. Callers must pass the same users each time, since a change
// in them does not trigger a rebuild.
std::optional<LegacyAuth::Match> LegacyAuth::Find(const std::vector<UserKey>& users, const Key16& auth, int64_t now) {
  constexpr int64_t kRebuild = 10;  // seconds the clock may move before the table is redrawn
  std::lock_guard lock(mu_);
  // Redrawn on first use, when the clock steps back, or once it has moved 10 s.
  if (!builtAt_ || now < *builtAt_ || now - *builtAt_ >= kRebuild) {
    table_.clear();
    for (size_t u = 0; u < users.size(); ++u) {
      for (const auto& id : users[u].LegacyIDs) {
        // The extra kRebuild seconds keep an ageing table complete at its upper end. Built at 1000
        // it covers 880 to 1130, so at 1009 a client 120 s ahead (1129) is still found. That is
        // 251 entries for each id.
        for (int64_t t = now - kTimeWindow; t <= now + kTimeWindow + kRebuild; ++t) {
          std::array<uint8_t, 8> ts{};
          for (int i = 0; i < 8; ++i) ts[size_t(i)] = uint8_t(uint64_t(t) >> (56 - 8 * i));
          // If two users share an id, the later one in the list replaces the earlier.
          table_[vm::HmacMd5(id, ts)] = Match{u, t};
        }
      }
    }
    builtAt_ = now;
  }
  auto it = table_.find(auth);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

namespace {

// n more bytes of the legacy header, decrypted onto p.
Task<Result<void>> more(NetConn& c, vm::AesCfb& f, vm::Bytes& p, size_t n) {
  // The cipher state in f runs on from call to call, so the bytes must pass through here in wire
  // order and once each. Only the new tail is decrypted, in place.
  const size_t at = p.size();
  p.resize(at + n);
  auto r = co_await common::net::ReadFull(c, std::as_writable_bytes(std::span(p).subspan(at)));
  if (!r) co_return Fail(r.error());
  f.Apply(std::span(p).subspan(at));
  co_return Result<void>{};
}

// The legacy header after its authentication: AES-128-CFB under the user's command key, read
// field by field since its length shows only as it is decrypted.
Task<Result<vm::Request>> readLegacyHeader(NetConn& conn, const UserKey& user, int64_t t) {
  // t is the second that matched in the table, not our clock: the IV is the MD5 of its eight
  // big-endian bytes repeated four times, so a time one second off would give garbage.
  std::array<uint8_t, 8> ts{};
  for (int i = 0; i < 8; ++i) ts[size_t(i)] = uint8_t(uint64_t(t) >> (56 - 8 * i));
  std::vector<uint8_t> ivSrc;
  for (int i = 0; i < 4; ++i) ivSrc.insert(ivSrc.end(), ts.begin(), ts.end());
  vm::AesCfb cfb(user.CmdKey, vm::Md5(ivSrc), false);
  vm::Bytes plain;
  // The 38 bytes reach up to and including the command at 37, which decides whether port and
  // address follow.
  if (auto r = co_await more(conn, cfb, plain, 38); !r) co_return Fail(r.error());
  if (plain[37] != vm::kCmdMux) {
    // Two bytes of port and the address type, which lands at index 40.
    if (auto r = co_await more(conn, cfb, plain, 3); !r) co_return Fail(r.error());
    size_t len = 0;
    switch (plain[40]) {
      case 1: len = 4; break;
      case 3: len = 16; break;
      case 2: {
        if (auto r = co_await more(conn, cfb, plain, 1); !r) co_return Fail(r.error());
        len = plain[41];
        break;
      }
      default: co_return Failf("vmess: unknown address type: {}", plain[40]);
    }
    if (auto r = co_await more(conn, cfb, plain, len); !r) co_return Fail(r.error());
  }
  // Padding length from the high half of byte 35, plus the 4-byte checksum. An IPv4 request with 5
  // bytes of padding totals 38 + 3 + 4 + 5 + 4 = 54 bytes.
  if (auto r = co_await more(conn, cfb, plain, size_t(plain[35] >> 4) + 4); !r) co_return Fail(r.error());
  co_return DecodeHeaderPlain(plain);
}

}  // namespace

Result<vm::Request> DecodeHeaderPlain(std::span<const uint8_t> p) {
  // version, IV, key, response auth, option, padding/security, reserved, command
  constexpr size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  // 42 bytes is the shortest valid header, a multiplexing one without padding. Passing this check
  // makes the fixed indexes up to 37 valid.
  if (p.size() < kFixed + 4) return Fail("vmess: header too short");
  if (p[0] != 1) return Failf("vmess: unknown header version: {}", p[0]);
  vm::Request r;
  std::copy_n(p.begin() + 1, 16, r.body_iv.begin());
  std::copy_n(p.begin() + 17, 16, r.body_key.begin());
  r.resp_auth = p[33];
  r.option = p[34];
  const size_t padLen = p[35] >> 4;
  switch (p[35] & 0x0f) {
    case 1: r.security = vm::Security::kAes128Cfb; break;
    case 3: r.security = vm::Security::kAes128Gcm; break;
    case 4: r.security = vm::Security::kChacha20Poly1305; break;
    case 5: r.security = vm::Security::kNone; break;
    default: return Failf("vmess: unknown security: {}", p[35] & 0x0f);
  }
  r.command = p[37];
  if (r.command != vm::kCmdTCP && r.command != vm::kCmdUDP && r.command != vm::kCmdMux) {
    return Failf("vmess: unknown command: {}", r.command);
  }
  size_t at = kFixed;
  if (r.command != vm::kCmdMux) {
    if (p.size() < at + 3 + 4) return Fail("vmess: header too short");
    r.port = uint16_t(p[at] << 8 | p[at + 1]);
    r.addr_type = p[at + 2];
    at += 3;
    size_t len = 0;
    switch (r.addr_type) {
      case 1: len = 4; break;
      case 3: len = 16; break;
      case 2:
        if (p.size() < at + 1) return Fail("vmess: header too short");
        // The length byte is counted in and so stays at the front of r.addr, where destination()
        // expects it.
        len = 1 + size_t(p[at]);
        if (p[at] == 0) return Fail("vmess: empty domain name");
        break;
      default: return Failf("vmess: unknown address type: {}", r.addr_type);
    }
    if (p.size() < at + len) return Fail("vmess: header too short");
    r.addr.assign(p.begin() + long(at), p.begin() + long(at + len));
    at += len;
  }
  // Equality, not a minimum: trailing bytes are refused as well. It also keeps the padding and
  // checksum reads below within p.
  if (p.size() != at + padLen + 4) return Fail("vmess: header length does not match its fields");
  r.padding.assign(p.begin() + long(at), p.begin() + long(at + padLen));
  at += padLen;
  const uint32_t want = uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
  if (vm::Fnv1a32(p.first(at)) != want) return Fail("vmess: header checksum mismatch");
  return r;
}

// The 48-byte key is auth, body IV and body key in that order, so the header must be decoded
// before this can be called.
bool ReplayFilter::CheckLegacy(const Key16& auth, const vm::Request& r, int64_t now) {
  std::array<uint8_t, 16 * 3> k{};
  std::copy(auth.begin(), auth.end(), k.begin());
  std::copy(r.body_iv.begin(), r.body_iv.end(), k.begin() + 16);
  std::copy(r.body_key.begin(), r.body_key.end(), k.begin() + 32);
  return seen_.Check(k, now);
}

int MatchAuthID(const std::vector<UserKey>& users, const Key16& id, int64_t now) {
  int found = -1;
  // Every user is tried, so the time taken does not tell which one matched.
  for (size_t i = 0; i < users.size(); ++i) {
    // The opened block holds an 8-byte big-endian time, 4 more bytes, and a big-endian CRC-32 of
    // those 12. A wrong key yields noise that the CRC turns away.
    const Key16 plain = ecbDecrypt(users[i].AuthKey, id);
    const uint32_t crc = vm::Crc32(std::span(plain).first(12));
    const std::array<uint8_t, 4> c{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    if (CRYPTO_memcmp(c.data(), plain.data() + 12, 4) != 0) continue;
    int64_t t = 0;
    for (int k = 0; k < 8; ++k) t = int64_t(uint64_t(t) << 8 | plain[k]);
    // Both ends are included: at 1000, times from 880 to 1120 pass. The offsets are applied to
    // now, not to t, because a decrypted t can be any 64-bit value and could overflow.
    if (t < now - kTimeWindow || t > now + kTimeWindow) continue;
    // The first match wins when two users share a key.
    if (found < 0) found = int(i);
  }
  return found;
}

Task<Result<Accepted>> ReadRequestHeader(NetConn& conn, const std::vector<UserKey>& users, int64_t now,
                                         ReplayFilter& replay, LegacyAuth* legacy) {
  // The id (16), the sealed length (2 bytes and a 16-byte tag) and an 8-byte nonce.
  std::array<uint8_t, 16 + 18 + 8> head{};
  Key16 id{};
  // Read on its own because a legacy header continues differently from here; taking all 42 bytes
  // would swallow part of it.
  if (auto r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(id))); !r) co_return Fail(r.error());
  const int u = MatchAuthID(users, id, now);
  if (u < 0 && legacy) {
    auto m = legacy->Find(users, id, now);
    if (m) {
      auto req = co_await readLegacyHeader(conn, users[m->User], m->Time);
      if (!req) co_return Fail(req.error());
      // Comes after decryption, unlike the AEAD check below, since the body IV and key are part of
      // what identifies a legacy request.
      if (!replay.CheckLegacy(id, *req, now)) co_return Fail("vmess: replayed request");
      co_return Accepted{std::move(*req), m->User, true};
    }
  }
  if (u < 0) co_return Fail("vmess: unknown user");
  std::copy(id.begin(), id.end(), head.begin());
  if (auto r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(head).subspan(16))); !r) {
    co_return Fail(r.error());
  }
  // The id is recorded before anything is opened with it, so it is used up even if the header then
  // fails authentication.
  if (!replay.Check(id, now)) co_return Fail("vmess: replayed request");
  const UserKey& user = users[size_t(u)];
  // a and n are views into id and head, and bind both keys and nonces below to this one request.
  // Their explicit lengths keep zero bytes from cutting them short.
  const std::string_view a(reinterpret_cast<const char*>(id.data()), 16);
  const std::string_view n(reinterpret_cast<const char*>(head.data() + 34), 8);
  std::array<uint8_t, 2> len{};
  {
    const Key16 k = vm::KDF16(user.CmdKey, {"VMess Header AEAD Key_Length", a, n});
    const vm::Bytes iv = vm::KDF(user.CmdKey, {"VMess Header AEAD Nonce_Length", a, n});
    vm::Aead aead(vm::AeadKind::kAes128Gcm, k);
    if (!aead.Open(std::span<const uint8_t, 12>(iv.data(), 12), id, std::span(head).subspan(16, 18), len.data())) {
      co_return Fail("vmess: header length failed authentication");
    }
  }
  // The length field is 16 bits: a header is never longer than 65535 + 16 bytes.
  const size_t L = size_t(len[0]) << 8 | len[1];
  // The announced length leaves out the 16-byte tag. A length of 0 still has its tag read and is
  // then refused by DecodeHeaderPlain as too short.
  vm::Bytes sealed(L + 16);
  if (auto r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(sealed))); !r) {
    co_return Fail(r.error());
  }
  vm::Bytes plain(L);
  {
    const Key16 k = vm::KDF16(user.CmdKey, {"VMess Header AEAD Key", a, n});
    const vm::Bytes iv = vm::KDF(user.CmdKey, {"VMess Header AEAD Nonce", a, n});
    vm::Aead aead(vm::AeadKind::kAes128Gcm, k);
    if (!aead.Open(std::span<const uint8_t, 12>(iv.data(), 12), id, sealed, plain.data())) {
      co_return Fail("vmess: header failed authentication");
    }
  }
  auto req = DecodeHeaderPlain(plain);
  if (!req) co_return Fail(req.error());
  co_return Accepted{std::move(*req), size_t(u)};
}

// Yields 38 bytes: the length 4 sealed into 18, then the 4-byte header sealed into 20. Each part
// has its own key and nonce, derived from the response keys of r.
std::vector<std::byte> EncodeResponseHeader(const vm::Request& r) {
  const auto [key, iv] = vm::ResponseKeys(r, false);
  const std::array<uint8_t, 4> header{r.resp_auth, 0, 0, 0};
  const std::array<uint8_t, 2> len{0, 4};
  std::vector<std::byte> out(18 + 4 + 16);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  {
    vm::Aead a(vm::AeadKind::kAes128Gcm, vm::KDF16(key, {"AEAD Resp Header Len Key"}));
    const vm::Bytes n = vm::KDF(iv, {"AEAD Resp Header Len IV"});
    a.Seal(std::span<const uint8_t, 12>(n.data(), 12), {}, len, o);
  }
  {
    vm::Aead a(vm::AeadKind::kAes128Gcm, vm::KDF16(key, {"AEAD Resp Header Key"}));
    const vm::Bytes n = vm::KDF(iv, {"AEAD Resp Header IV"});
    a.Seal(std::span<const uint8_t, 12>(n.data(), 12), {}, header, o + 18);
  }
  return out;
}

// req_ is declared first and so is ready when writer_ and reader_ are built from it; moving it
// below them would hand them an unset request.
ServerConn::ServerConn(NetConnPtr&& inner, const vm::Request& r, bool legacy)
    : BasicForwardingConn(std::move(inner)),
      req_(r),
      writer_(req_, vm::ResponseKeys(req_, legacy).first, vm::ResponseKeys(req_, legacy).second),
      reader_(req_, legacy, {req_.body_key, req_.body_iv}),
      datagram_(r.command == vm::kCmdUDP),
      legacy_(legacy) {}

Task<Result<size_t>> ServerConn::Read(std::span<std::byte> b) { co_return co_await reader_.Read(*inner_, b, datagram_); }

// The answer header and the first body bytes leave in one inner write. wbuf_ and the writer's
// state are shared between calls, so one Write must finish before the next begins.
Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> b) {
  wbuf_.clear();
  if (!sent_ && !legacy_) wbuf_ = EncodeResponseHeader(req_);
  if (!sent_ && legacy_) {
    // The legacy answer header goes under AES-128-CFB; with that body security the body
    // continues the same stream.
    const std::array<std::byte, 4> h{std::byte{req_.resp_auth}, std::byte{0}, std::byte{0}, std::byte{0}};
    if (req_.security == vm::Security::kAes128Cfb) {
      // Goes through the writer's own cipher, so that the body carries on from the state these
      // four bytes leave behind.
      writer_.AppendRaw(h, wbuf_);
    } else {
      const auto [key, iv] = vm::ResponseKeys(req_, true);
      wbuf_.assign(h.begin(), h.end());
      // A separate cipher used for the header alone; the body is protected by writer_ in its own
      // way.
      vm::AesCfb(key, iv, true).Apply(std::span(reinterpret_cast<uint8_t*>(wbuf_.data()), wbuf_.size()));
    }
  }
  writer_.Append(b, wbuf_);
  if (!wbuf_.empty()) {
    auto w = co_await inner_->Write(wbuf_);
    if (!w) co_return Fail(w.error());
  }
  sent_ = true;
  // Counts the caller's bytes, not the header or framing added on the wire.
  co_return b.size();
}

}  // namespace lunvo::listener::sing_vmess
