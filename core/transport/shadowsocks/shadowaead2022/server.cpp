/*
 * Authenticates client requests for both streams and datagrams, finds the user behind each, and
 * seals datagram replies. Server::New fixes the keys and users. Accept checks a stream's two
 * request headers, then passes the decrypter, nonce and first payload to a Conn. OpenPacket finds
 * or creates the session that PackReply later needs. The session map and each session have
 * separate mutexes, which are not held at the same time here.
 */
#include "transport/shadowsocks/shadowaead2022/server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/base/base64.h"
#include "common/crypto/blake3.h"
#include "common/net/read_full.h"
#include "transport/shadowsocks/shadowaead2022/conn.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {

// Shared with method.cpp.
Result<void> AesEcbEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
Result<void> AesEcbDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
int64_t Now(const Clock& c);

// Gives this code access to Method's private fields through the friend declaration. key returns
// the last key, the one that seals data.
struct Method::Internal {
  static shadowaead::Construction construction(const Method& m) { return m.construction_; }
  static bool aes(const Method& m) { return m.aes_; }
  static const std::vector<uint8_t>& key(const Method& m) { return m.keys_.back(); }
};

namespace {

constexpr size_t kTag = 16;
// In seconds. Forgetting a session also forgets its replay window, so this must exceed the time a
// datagram stays fresh: one stamped 30 seconds ahead is still accepted 60 seconds later.
constexpr int64_t kSessionTimeout = 300;

uint64_t getU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint8_t(p[i]);
  return v;
}
void putU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
size_t getU16(const std::byte* p) { return size_t(uint8_t(p[0])) << 8 | uint8_t(p[1]); }
const uint8_t* u8(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }

// Must match how Method::New computes keyHashes_, since clients send that value to name a user.
std::array<uint8_t, 16> keyHash(std::span<const uint8_t> key) {
  const auto h = common::crypto::Blake3Hash(key);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

}  // namespace

const Error& ErrBadRequest() {
  static const Error& e = *new Error(Error::New("shadowsocks 2022: bad request"));
  return e;
}
const Error& ErrReplay() {
  static const Error& e = *new Error(Error::New("shadowsocks 2022: replayed request"));
  return e;
}

// Accepts each id once and refuses those too old to track. The bits form a ring in which an id and
// the id kSize later share a slot, so kSize must be a multiple of 64. An accepted id is recorded
// at once, so callers must authenticate the datagram first.
bool PacketIDWindow::Check(uint64_t id) {
  auto bit = [&](uint64_t i) -> uint64_t& { return bits_[(i / 64) % (kSize / 64)]; };
  const uint64_t mask = uint64_t(1) << (id % 64);
  if (!any_ || id > last_) {
    // Clear the slots between the last id and this one (all of them on a long jump).
    const uint64_t from = any_ ? last_ + 1 : id;
    if (!any_ || id - from >= kSize) {
      bits_.fill(0);
    } else {
      // Going from 10 to 13 clears 11, 12 and 13; the slots of 11 and 12 stay clear, so those two
      // may still arrive late.
      for (uint64_t i = from; i <= id; ++i) bit(i) &= ~(uint64_t(1) << (i % 64));
    }
    any_ = true;
    last_ = id;
    bit(id) |= mask;
    return true;
  }
  // id is at most last_ here, so the subtraction cannot wrap. With last_ at kSize + 5, id 5 is
  // refused as too old and id 6 is still checked.
  if (last_ - id >= kSize) return false;
  if (bit(id) & mask) return false;
  bit(id) |= mask;
  return true;
}

// user points into the server's user table, so a session must not outlive its Server. The ciphers
// stay null for the ChaCha form, which builds one per datagram.
struct Server::Session {
  uint64_t clientID = 0;
  const UserEntry* user = nullptr;
  uint64_t serverID = 0;
  std::mutex mu;
  uint64_t nextPacketID = 0;    // guarded by mu
  PacketIDWindow window;        // guarded by mu
  shadowaead::AeadPtr dec, enc;  // AES methods; guarded by mu
  int64_t lastSeen = 0;         // guarded by the server's sessionsMu_
};

Result<std::shared_ptr<Server>> Server::New(std::string_view method, std::string_view password,
                                            const std::vector<User>& users, Clock clock) {
  std::shared_ptr<Server> s(new Server());
  s->clock_ = clock;
  // The clock is copied here and for each user; only its last use, for the salt filter, moves it.
  auto m = Method::New(method, password, clock);
  if (!m) return Fail(m.error());
  if (m->get()->KeySize() == 0) return Fail("shadowsocks 2022: bad method");
  s->method_ = *m;
  s->aes_ = Method::Internal::aes(**m);
  if (password.find(':') != std::string_view::npos) return Fail("shadowsocks 2022: a server takes one key");
  if (!users.empty()) {
    if (!s->aes_) return Fail("shadowsocks 2022: identity keys need an AES method");
    // With users configured, the password's key only serves to identify them; the data itself is
    // sealed under each user's own key.
    s->multi_ = true;
    s->identity_ = Method::Internal::key(**m);
    for (const auto& u : users) {
      auto um = Method::New(method, u.key, clock);
      if (!um) return Fail(Errorf("shadowsocks 2022: user key: %w", um.error()));
      // Each user keeps a Method of their own, built from their key alone, which Accept later
      // gives to the stream.
      UserEntry e{u.name, Method::Internal::key(**um), {}, *um};
      e.hash = keyHash(e.key);
      s->users_.push_back(std::move(e));
    }
  } else {
    // The hash stays zero because findUser is called only in multi-user mode.
    s->users_.push_back(UserEntry{"", Method::Internal::key(**m), {}, *m});
  }
  s->salts_ = std::make_unique<SaltFilter>([c = std::move(clock)] { return Now(c); });
  return s;
}

const Server::UserEntry* Server::findUser(const uint8_t hash[16]) const {
  // Every entry is compared, in constant time, so the time taken names no user.
  const UserEntry* found = nullptr;
  // There is no early exit, so if two users share a key, the later entry is the one returned.
  for (const auto& u : users_) {
    if (CRYPTO_memcmp(u.hash.data(), hash, 16) == 0) found = &u;
  }
  return found;
}

// conn is a reference and is moved from only at the end: the caller must keep it alive until the
// task finishes, and still owns it after a failure.
Task<Result<Server::Accepted>> Server::Accept(NetConnPtr&& conn) const {
  const size_t ks = method_->KeySize();
  const auto construction = Method::Internal::construction(*method_);
  // Every length up to the end of the fixed header is known, so one read gets it all: 16 + 27 = 43
  // bytes for a 16-byte key, or 59 with an identity block.
  std::vector<std::byte> head(ks + (multi_ ? 16 : 0) + 11 + kTag);
  if (auto r = co_await common::net::ReadFull(*conn, head); !r) co_return Fail(r.error());
  std::span<const uint8_t> salt(u8(head.data()), ks);
  const UserEntry* user = &users_.front();
  size_t at = ks;
  if (multi_) {
    uint8_t hash[16];
    // The salt goes into this subkey, so the same user's identity block looks different in each
    // request.
    const auto sub = IdentitySubkey(identity_, salt);
    if (!AesEcbDecryptBlock(sub, u8(head.data() + ks), hash)) co_return Fail(ErrBadRequest());
    user = findUser(hash);
    if (!user) co_return Fail(ErrBadRequest());
    at += 16;
  }
  auto dec = shadowaead::NewAead(construction, SessionSubkey(user->key, salt));
  if (!dec) co_return Fail(dec.error());
  // Starts at zero and moves on after each opened piece. The stream's next chunk needs the value
  // left after both headers.
  std::array<uint8_t, 12> nonce{};
  std::byte* fixed = head.data() + at;
  // The 11 bytes are type (1), timestamp (8) and the length of the next part (2). Passing the tag
  // check shows that the sender holds the user's key.
  if (!(*dec)->Open({fixed, 11}, nonce, {fixed, 11 + kTag})) co_return Fail(ErrBadRequest());
  shadowaead::Increment(nonce);
  if (uint8_t(fixed[0]) != 0) co_return Fail(ErrBadRequest());
  if (!TimestampFresh(Now(clock_), getU64(fixed + 1))) co_return Fail(ErrBadRequest());
  const size_t varLen = getU16(fixed + 9);
  // Only an authenticated request may enter the filter: forged salts cannot fill it.
  if (!salts_->Check(salt)) co_return Fail(ErrReplay());
  // varLen is authenticated by now and has two bytes, so this allocates at most 65551 bytes.
  std::vector<std::byte> var(varLen + kTag);
  if (auto r = co_await common::net::ReadFull(*conn, var); !r) co_return Fail(r.error());
  if (!(*dec)->Open({var.data(), varLen}, nonce, var)) co_return Fail(ErrBadRequest());
  shadowaead::Increment(nonce);
  std::span<const std::byte> v(var.data(), varLen);
  const size_t al = SocksAddrLen(v);
  if (al == 0 || v.size() < al + 2) co_return Fail(ErrBadRequest());
  const size_t padding = getU16(v.data() + al);
  // With a 7-byte address, 100 bytes of padding and varLen 200, the payload is the last 200 - 109
  // = 91 bytes.
  if (padding > kMaxPadding || v.size() < al + 2 + padding) co_return Fail(ErrBadRequest());
  auto payload = v.subspan(al + 2 + padding);
  // A request must carry padding or payload, so its length gives nothing away.
  if (padding == 0 && payload.empty()) co_return Fail(ErrBadRequest());
  Accepted out;
  out.destination.assign(u8(v.data()), u8(v.data()) + al);
  out.user = user->name;
  Conn::ServerState st;
  // salt and payload point into head and var, which end with this coroutine, so the state gets
  // copies.
  st.userKey = user->key;
  st.requestSalt.assign(salt.begin(), salt.end());
  st.dec = std::move(*dec);
  st.rnonce = nonce;
  st.initialPayload.assign(payload.begin(), payload.end());
  out.conn = std::make_unique<Conn>(std::move(conn), user->method, std::move(st));
  co_return out;
}

Result<Server::Opened> Server::OpenPacket(std::span<std::byte> d) {
  const int64_t now = Now(clock_);
  std::span<std::byte> body;  // type, timestamp, padding length, padding, address, payload
  std::shared_ptr<Session> session;
  uint64_t packetID = 0;
  if (aes_) {
    const size_t eih = multi_ ? 16 : 0;
    // Covers the reads of both header blocks and keeps the later subtraction of kTag from wrapping
    // around.
    if (d.size() < 16 + eih + kTag) return Fail(ErrBadRequest());
    uint8_t header[16];
    // Clients encrypt the id block under their first key, which in multi-user mode is the identity
    // key.
    const auto& headerKey = multi_ ? identity_ : users_.front().key;
    if (!AesEcbDecryptBlock(headerKey, u8(d.data()), header)) return Fail(ErrBadRequest());
    const uint64_t cid = getU64(reinterpret_cast<const std::byte*>(header));
    packetID = getU64(reinterpret_cast<const std::byte*>(header + 8));
    const UserEntry* user = &users_.front();
    if (multi_) {
      uint8_t x[16];
      if (!AesEcbDecryptBlock(identity_, u8(d.data() + 16), x)) return Fail(ErrBadRequest());
      // The client XORed the user's hash with the plain id block; a second XOR restores the hash.
      // The id block must therefore be decrypted first.
      for (int i = 0; i < 16; ++i) x[i] ^= header[i];
      user = findUser(x);
      if (!user) return Fail(ErrBadRequest());
    }
    {
      std::lock_guard lock(sessionsMu_);
      auto it = sessions_.find(cid);
      // A session of another user under the same client id is not used. This datagram then has to
      // open under its own user's key before it can replace that entry.
      if (it != sessions_.end() && it->second->user == user) session = it->second;
    }
    auto sealed = d.subspan(16 + eih);
    // Holds the new cipher until the tag is verified, so a forged datagram creates no session.
    shadowaead::AeadPtr fresh;
    shadowaead::Aead* dec = nullptr;
    std::unique_lock<std::mutex> slock;
    if (session) {
      // Held through the open and the window check, since datagrams of one session share both;
      // other sessions can proceed meanwhile.
      slock = std::unique_lock(session->mu);
      dec = session->dec.get();
    } else {
      auto a = shadowaead::NewAead(Method::Internal::construction(*user->method),
                                   SessionSubkey(user->key, std::span<const uint8_t>(header, 8)));
      if (!a) return Fail(a.error());
      fresh = std::move(*a);
      dec = fresh.get();
    }
    if (!dec->Open(sealed.first(sealed.size() - kTag), std::span<const uint8_t>(header + 4, 12), sealed))
      return Fail(ErrBadRequest());
    body = sealed.first(sealed.size() - kTag);
    if (!session) {
      session = std::make_shared<Session>();
      session->clientID = cid;
      session->user = user;
      RAND_bytes(reinterpret_cast<uint8_t*>(&session->serverID), sizeof session->serverID);
      session->dec = std::move(fresh);
      // Replies are keyed by the server's own session id, so the two directions use different
      // subkeys.
      std::array<std::byte, 8> sid;
      putU64(sid.data(), session->serverID);
      auto e = shadowaead::NewAead(Method::Internal::construction(*user->method),
                                   SessionSubkey(user->key, std::span<const uint8_t>(u8(sid.data()), 8)));
      if (!e) return Fail(e.error());
      session->enc = std::move(*e);
      slock = std::unique_lock(session->mu);
    }
    // Must follow the open: otherwise a forged id could push the window forward and shut out real
    // datagrams.
    if (!session->window.Check(packetID)) return Fail(ErrReplay());
  } else {
    if (d.size() < 24 + 16 + kTag) return Fail(ErrBadRequest());
    auto a = shadowaead::NewAead(shadowaead::Construction::XChacha20Poly1305, users_.front().key);
    if (!a) return Fail(a.error());
    auto sealed = d.subspan(24);
    if (!(*a)->Open(sealed.first(sealed.size() - kTag), std::span(u8(d.data()), 24), sealed)) return Fail(ErrBadRequest());
    // In this form the ids are inside the sealed part, so they are already authenticated when the
    // session is looked up. There is just one user, as New refuses user lists for non-AES methods.
    const uint64_t cid = getU64(sealed.data());
    packetID = getU64(sealed.data() + 8);
    body = sealed.subspan(16, sealed.size() - kTag - 16);
    {
      std::lock_guard lock(sessionsMu_);
      auto it = sessions_.find(cid);
      if (it != sessions_.end()) session = it->second;
    }
    if (!session) {
      session = std::make_shared<Session>();
      session->clientID = cid;
      session->user = &users_.front();
      RAND_bytes(reinterpret_cast<uint8_t*>(&session->serverID), sizeof session->serverID);
    }
    std::lock_guard slock(session->mu);
    if (!session->window.Check(packetID)) return Fail(ErrReplay());
  }
  // The packet id is already recorded at this point, so a datagram refused below cannot be sent
  // again under that id in a known session.
  if (body.size() < 1 + 8 + 2 || uint8_t(body[0]) != 0) return Fail(ErrBadRequest());
  if (!TimestampFresh(now, getU64(body.data() + 1))) return Fail(ErrBadRequest());
  const size_t padding = getU16(body.data() + 9);
  auto rest = body.subspan(11);
  if (padding > rest.size()) return Fail(ErrBadRequest());
  rest = rest.subspan(padding);
  const size_t al = SocksAddrLen(rest);
  if (al == 0) return Fail(ErrBadRequest());
  {
    std::lock_guard lock(sessionsMu_);
    // A new session enters the map only after every check has passed. Storing it each time also
    // restores one that a sweep removed in the meantime.
    session->lastSeen = now;
    sessions_[session->clientID] = session;
    // Forget sessions idle for longer than the timeout, at most once a minute.
    if (now - lastSweep_ >= 60 || now < lastSweep_) {
      // The second half of the condition handles a clock that was set back, which would otherwise
      // hold up sweeps until it caught up.
      lastSweep_ = now;
      // Drops only the map's reference; a caller still holding the Opened result can go on
      // replying. A session last seen at 1000 survives a sweep at 1300 but not one at 1301.
      std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second->lastSeen > kSessionTimeout; });
    }
  }
  return Opened{session, rest.first(al), rest.subspan(al), session->user->name};
}

Result<std::vector<std::byte>> Server::PackReply(Session& s, std::span<const uint8_t> address,
                                                 std::span<const std::byte> payload) const {
  // Held for the whole call, because the packet counter and the sealing cipher are shared by all
  // replies of the session.
  std::lock_guard lock(s.mu);
  const uint64_t pid = s.nextPacketID++;
  // The fixed part is 19 bytes, 8 more than in a request, because a reply repeats the client's
  // session id. UDPSession::Unpack refuses a reply whose id is not its own.
  const size_t body = 1 + 8 + 8 + 2 + address.size() + payload.size();
  auto fillBody = [&](std::byte* p) {
    p[0] = std::byte(1);
    putU64(p + 1, uint64_t(Now(clock_)));
    putU64(p + 9, s.clientID);
    p[17] = p[18] = std::byte(0);  // no padding
    std::memcpy(p + 19, address.data(), address.size());
    if (!payload.empty()) std::memcpy(p + 19 + address.size(), payload.data(), payload.size());
  };
  std::vector<std::byte> out;
  if (aes_) {
    out.resize(16 + body + kTag);
    uint8_t header[16];
    putU64(reinterpret_cast<std::byte*>(header), s.serverID);
    putU64(reinterpret_cast<std::byte*>(header + 8), pid);
    std::byte* b = out.data() + 16;
    fillBody(b);
    if (auto r = s.enc->Seal({b, body + kTag}, std::span<const uint8_t>(header + 4, 12), {b, body}); !r)
      return Fail(r.error());
    // Replies carry no identity header, and the id block goes under the user's key, which the
    // client holds as its last key.
    if (auto r = AesEcbEncryptBlock(s.user->key, header, reinterpret_cast<uint8_t*>(out.data())); !r)
      return Fail(r.error());
    return out;
  }
  out.resize(24 + 16 + body + kTag);
  // The nonce is the only thing that differs between replies under this unchanging key, so a
  // failure here must stop the send.
  if (RAND_bytes(reinterpret_cast<uint8_t*>(out.data()), 24) != 1) return Fail("shadowsocks 2022: random source failed");
  std::byte* p = out.data() + 24;
  putU64(p, s.serverID);
  putU64(p + 8, pid);
  fillBody(p + 16);
  auto a = shadowaead::NewAead(shadowaead::Construction::XChacha20Poly1305, s.user->key);
  if (!a) return Fail(a.error());
  if (auto r = (*a)->Seal({p, 16 + body + kTag}, std::span(u8(out.data()), 24), {p, 16 + body}); !r)
    return Fail(r.error());
  return out;
}

}  // namespace lunvo::transport::shadowsocks::shadowaead2022
