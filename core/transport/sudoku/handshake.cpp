#include "transport/sudoku/handshake.h"

#include <openssl/rand.h>

#include "common/base/clock.h"
#include "common/net/buffered_conn.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/httpmask/early.h"
#include "transport/sudoku/httpmask/mask.h"
#include "transport/sudoku/probe.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/replay.h"
#include "transport/sudoku/table.h"

namespace lunvo::transport::sudoku {

namespace x25519 = common::crypto::x25519;

namespace {

std::string lowerTrim(std::string_view s) {
  std::string o(TrimSpace(s));
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The list wins over the single table; with neither set, the result is empty.
std::vector<TablePtr> candidatesOf(const ProtocolConfig& cfg) {
  if (!cfg.Tables.empty()) return cfg.Tables;
  if (cfg.Table) return {cfg.Table};
  return {};
}

// The server's view of the bytes a failed handshake took, in the order the client sent them.
std::vector<uint8_t> recordedAfter(const std::vector<uint8_t>& mask, SudokuConn* uplink, PreBufferedConn* pre) {
  // Joins three stretches that do not overlap: the HTTP header already removed, the bytes the
  // uplink took, and those still waiting in pre. A null pointer adds nothing.
  std::vector<uint8_t> out = mask;
  if (uplink) {
    auto r = uplink->GetBufferedAndRecorded();
    out.insert(out.end(), r.begin(), r.end());
  }
  if (pre) {
    auto u = pre->Unread();
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace

bool IsLegacyHTTPMaskMode(std::string_view mode) {
  const auto m = lowerTrim(mode);
  // An unset mode counts as legacy, and so does " Legacy " after trimming and lowering.
  return m.empty() || m == "legacy";
}

bool HelloTimeSkewed(uint64_t helloUnix, int64_t nowUnix) {
  const int64_t ts = static_cast<int64_t>(helloUnix);
  const int64_t d = ts > nowUnix ? ts - nowUnix : nowUnix - ts;
  // The limit itself is still accepted, whether the client's clock is ahead or behind; only a
  // larger difference is refused.
  return helloUnix > static_cast<uint64_t>(INT64_MAX) || d > kHelloMaxSkewSeconds;
}

ObfsParams ObfsParamsOf(const ProtocolConfig& cfg) { return {cfg.PaddingMin, cfg.PaddingMax, cfg.EnablePureDownlink}; }

// The client reads with the opposite table and writes with its own. A packed downlink, or an
// opposite table that differs, needs a separate reader and writer on the same connection. If both
// directions share one table in pure mode, one connection does both and directional stays null.
ObfsStack BuildClientObfsConn(const std::shared_ptr<NetConn>& under, const TablePtr& table, const ObfsParams& p) {
  ObfsStack s;
  const TablePtr down = table->Opposite();
  if (!p.pureDownlink) {
    auto d = std::make_unique<DirectionalConn>(under, NewPackedConn(ShareConn(under), down, p.padMin, p.padMax),
                                               NewConn(ShareConn(under), table, p.padMin, p.padMax, false));
    s.directional = d.get();
    s.conn = std::move(d);
  } else if (down != table) {
    auto d = std::make_unique<DirectionalConn>(under, NewConn(ShareConn(under), down, p.padMin, p.padMax, false),
                                               NewConn(ShareConn(under), table, p.padMin, p.padMax, false));
    s.directional = d.get();
    s.conn = std::move(d);
  } else {
    s.conn = NewConn(ShareConn(under), table, p.padMin, p.padMax, false);
  }
  return s;
}

NetConnPtr NewServerDownlinkWriter(const std::shared_ptr<NetConn>& under, const TablePtr& table, const ObfsParams& p) {
  const TablePtr down = table->Opposite();
  // PackedConn closes every group at the end of each write, so nothing is left to flush when
  // the connection closes.
  if (!p.pureDownlink) return NewPackedConn(ShareConn(under), down, p.padMin, p.padMax);
  if (down != table) return NewConn(ShareConn(under), down, p.padMin, p.padMax, false);
  // Null is no error here: both directions use the same table, so the uplink connection can write
  // as well.
  return nullptr;
}

ObfsStack BuildServerObfsConn(const std::shared_ptr<NetConn>& under, const TablePtr& table, const ObfsParams& p,
                              bool record) {
  ObfsStack s;
  auto up = NewConn(ShareConn(under), table, p.padMin, p.padMax, record);
  // Taken before the move. Moving the unique_ptr does not relocate the object, so the pointer
  // holds as long as s.conn or its later owner lives.
  s.uplink = up.get();
  if (auto w = NewServerDownlinkWriter(under, table, p)) {
    auto d = std::make_unique<DirectionalConn>(under, std::move(up), std::move(w));
    s.directional = d.get();
    s.conn = std::move(d);
  } else {
    s.conn = std::move(up);
  }
  return s;
}

Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr raw, ProtocolConfig cfg) {
  if (!raw) co_return Fail("nil conn");
  auto fail = [&raw](Error e) {
    if (raw) (void)raw->Close();
    return Fail(std::move(e));
  };
  if (auto v = cfg.Validate(); !v) co_return fail(Errorf("invalid config: %w", v.error()));
  if (!cfg.DisableHTTPMask && IsLegacyHTTPMaskMode(cfg.HTTPMaskMode)) {
    // The header goes out in plain form ahead of the table layer, because the server strips it
    // before it probes for a table.
    auto w = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg.ServerAddress, cfg.HTTPMaskPathRoot);
    if (!w) co_return fail(Errorf("write http mask failed: %w", w.error()));
  }
  auto choice = PickClientTable(cfg);
  if (!choice) co_return fail(choice.error());
  const std::string seed = ClientAEADSeed(cfg.Key);
  // Ownership is shared because the reading and writing layers may be two objects on this one
  // connection.
  std::shared_ptr<NetConn> under(std::move(raw));
  auto stack = BuildClientObfsConn(under, choice->table, ObfsParamsOf(cfg));
  const auto psk = DerivePSKDirectionalBases(seed);
  // The client passes c2s first and the server s2c first, so what one end sends with is what the
  // other receives with. Rekey has to keep the same order.
  auto rcr = NewRecordConn(std::move(stack.conn), cfg.AEADMethod, psk.c2s, psk.s2c);
  // The stack has been moved away by now, so under is still held here to close the connection if
  // the record layer cannot be built.
  if (!rcr) {
    (void)under->Close();
    co_return Fail(Errorf("setup crypto failed: %w", rcr.error()));
  }
  std::unique_ptr<RecordConn> rc = std::move(*rcr);
  // From here the record layer's stack owns the connection, and failures close it through rc.
  under.reset();
  auto closeFail = [&rc](Error e) {
    (void)rc->Close();
    return Fail(std::move(e));
  };
  // A new key pair for every handshake makes the shared secret, and so the session keys, differ
  // between connections.
  auto priv = x25519::GeneratePrivateKey();
  if (!priv) co_return closeFail(Errorf("ecdh generate failed: %w", priv.error()));
  auto pub = x25519::PublicKey(*priv);
  if (!pub) co_return closeFail(Errorf("ecdh generate failed: %w", pub.error()));
  KIPClientHello hello;
  if (RAND_bytes(hello.Nonce.data(), static_cast<int>(hello.Nonce.size())) != 1)
    co_return closeFail(Errorf("nonce generate failed: %w", Error::New("secure random source failed")));
  hello.Timestamp = static_cast<uint64_t>(ProcessClock().UnixSeconds());
  hello.UserHash = KipUserHashFromKey(cfg.Key);
  hello.ClientPub = *pub;
  hello.Features = kKipFeatures;
  hello.HasTableHint = choice->sendHint;
  hello.TableHint = choice->hint;
  const auto payload = hello.EncodePayload();
  if (auto w = co_await WriteKIPMessage(rc.get(), KIPTypeClientHello, payload); !w)
    co_return closeFail(Errorf("write client hello failed: %w", w.error()));
  auto msg = co_await ReadKIPMessage(rc.get());
  if (!msg) co_return closeFail(Errorf("read server hello failed: %w", msg.error()));
  if (msg->Type != KIPTypeServerHello) co_return closeFail(Errorf("unexpected handshake message: {}", {}, msg->Type));
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh) co_return closeFail(Errorf("decode server hello failed: %w", sh.error()));
  // Ties the answer to this hello; a server hello made for another request carries another nonce.
  if (sh->Nonce != hello.Nonce) co_return closeFail(Error::New("handshake nonce mismatch"));
  auto shared = X25519SharedSecret(&*priv, sh->ServerPub);
  if (!shared) co_return closeFail(Errorf("ecdh failed: %w", shared.error()));
  auto bases = DeriveSessionDirectionalBases(seed, *shared, hello.Nonce);
  if (!bases) co_return closeFail(Errorf("derive session keys failed: %w", bases.error()));
  // Only now, because the server hello still arrives under the first keys. The server likewise
  // rekeys after writing it.
  if (auto r = rc->Rekey(bases->c2s, bases->s2c); !r) co_return closeFail(Errorf("rekey failed: %w", r.error()));
  co_return NetConnPtr(std::move(rc));
}

// Unlike the client, this does not close the connection on failure but returns it in the result.
// Failures after reading has begun also carry the bytes received so far, except when the record
// layer cannot be set up, which does not depend on what the client sent.
Task<ServerHandshakeResult> ServerHandshake(NetConnPtr rawConn, ProtocolConfig cfg) {
  using Out = ServerHandshakeResult;
  if (!rawConn) co_return std::unexpected(ServerHandshakeFailure{Error::New("nil conn"), nullptr, std::nullopt});
  if (auto v = cfg.Validate(); !v)
    co_return std::unexpected(ServerHandshakeFailure{Errorf("invalid config: %w", v.error()), std::move(rawConn), std::nullopt});
  // The key exchange already ran inside the tunnel's requests: nothing to read here.
  if (auto [user, marked] = httpmask::EarlyHandshakeUserHash(rawConn.get()); marked)
    co_return Out(ServerHandshakeOk{std::move(rawConn), HandshakeZoda{user}});

  std::shared_ptr<NetConn> raw(std::move(rawConn));
  const auto ex = raw->GetExecutor();
  // Zero or a negative timeout selects the default. The deadline is one fixed moment for the whole
  // handshake and is not extended by each read.
  const int64_t secs = cfg.HandshakeTimeoutSeconds > 0 ? cfg.HandshakeTimeoutSeconds : kDefaultHandshakeSeconds;
  (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(secs));
  // Clears the deadline on every way out of the coroutine, so it cannot cut off the session or
  // whatever the caller does with a refused connection.
  struct ClearDeadline {
    std::shared_ptr<NetConn> c;
    ~ClearDeadline() { (void)c->SetReadDeadline(kNoDeadline); }
  } clear{raw};
  auto suspicious = [&raw](Error e, std::vector<uint8_t> recorded) {
    return Out(std::unexpect, ServerHandshakeFailure{e, ShareConn(raw), SuspiciousError{e, std::move(recorded)}});
  };

  common::net::BufReader reader(*raw);
  std::vector<uint8_t> mask;
  if (!cfg.DisableHTTPMask && IsLegacyHTTPMaskMode(cfg.HTTPMaskMode)) {
    // Peeking consumes nothing, so a stream that does not start like HTTP reaches the table probe
    // whole and mask stays empty.
    auto [peek, perr] = co_await reader.Peek(4);
    if (httpmask::LooksLikeHTTPRequestStart(peek)) {
      auto [head, herr] = co_await httpmask::ConsumeHeader(reader);
      const auto* hb = reinterpret_cast<const uint8_t*>(head.data());
      if (herr) {
        // The part of the header already consumed comes first, then what the reader has buffered
        // beyond it, which restores the order of arrival.
        std::vector<uint8_t> rec(hb, hb + head.size());
        auto u = reader.Unread();
        rec.insert(rec.end(), reinterpret_cast<const uint8_t*>(u.data()), reinterpret_cast<const uint8_t*>(u.data()) + u.size());
        co_return suspicious(Errorf("invalid http header: %w", herr), std::move(rec));
      }
      mask.assign(hb, hb + head.size());
    }
  }

  const auto candidates = candidatesOf(cfg);
  // Finding the table uses up bytes from the stream. They come back in probe.probe and are put in
  // front of the connection again below; without that the record layer would miss the start of the
  // hello.
  auto probe = co_await SelectTableByProbe(reader, cfg, candidates, ex);
  if (probe.err) {
    std::vector<uint8_t> rec = mask;
    rec.insert(rec.end(), probe.probe.begin(), probe.probe.end());
    co_return suspicious(probe.err, std::move(rec));
  }
  const ObfsParams params = ObfsParamsOf(cfg);
  auto pre = std::make_shared<PreBufferedConn>(raw, std::move(probe.probe));
  // Recording is switched on so that recordedAfter can give back the bytes the uplink consumes.
  auto stack = BuildServerObfsConn(pre, probe.table, params, true);
  SudokuConn* uplink = stack.uplink;
  DirectionalConn* dir = stack.directional;
  const std::string seed = ServerAEADSeed(cfg.Key);
  const auto psk = DerivePSKDirectionalBases(seed);
  auto rcr = NewRecordConn(std::move(stack.conn), cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rcr)
    co_return std::unexpected(ServerHandshakeFailure{Errorf("setup crypto failed: %w", rcr.error()), ShareConn(raw), std::nullopt});
  std::unique_ptr<RecordConn> rc = std::move(*rcr);
  // The bytes are gathered when a failure happens, not here, so they include everything read up to
  // then. uplink points into the stack that rc owns, so rc has to outlive each call.
  auto later = [&](Error e) { return suspicious(std::move(e), recordedAfter(mask, uplink, pre.get())); };

  auto msg = co_await ReadKIPMessage(rc.get());
  if (!msg) co_return later(Errorf("handshake read failed: %w", msg.error()));
  if (msg->Type != KIPTypeClientHello) co_return later(Errorf("unexpected handshake message: {}", {}, msg->Type));
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello) co_return later(Errorf("decode client hello failed: %w", hello.error()));
  const WallTime now = ProcessClock().Wall();
  // Comes before the replay check, so a hello with a stale timestamp never reaches the nonce
  // memory.
  if (HelloTimeSkewed(hello->Timestamp, ProcessClock().UnixSeconds())) co_return later(Error::New("time skew/replay"));
  const std::string user = UserHashHex(hello->UserHash);
  if (!GlobalReplayProtector().Allow(user, hello->Nonce, now)) co_return later(Error::New("replay"));
  auto resolved = ResolveClientHelloTable(probe.table, candidates, &*hello);
  if (!resolved) co_return later(Errorf("resolve table hint failed: %w", resolved.error()));
  // The hint can name a table other than the one probing found. Only the downlink writer is
  // replaced, and this must happen before the server hello, the first thing written. Without a
  // separate writer there is nothing to swap, so the handshake fails.
  if (*resolved != probe.table) {
    auto w = NewServerDownlinkWriter(pre, *resolved, params);
    if (!dir || !w) co_return later(Error::New("switch downlink writer failed"));
    dir->SetWriter(std::move(w));
  }
  auto priv = x25519::GeneratePrivateKey();
  if (!priv) co_return later(Errorf("ecdh generate failed: %w", priv.error()));
  auto pub = x25519::PublicKey(*priv);
  if (!pub) co_return later(Errorf("ecdh generate failed: %w", pub.error()));
  auto shared = X25519SharedSecret(&*priv, hello->ClientPub);
  if (!shared) co_return later(Errorf("ecdh failed: %w", shared.error()));
  auto bases = DeriveSessionDirectionalBases(seed, *shared, hello->Nonce);
  if (!bases) co_return later(Errorf("derive session keys failed: %w", bases.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = *pub;
  // Keeps only the features both ends know: if the client offers 0x5 and the server supports 0x6,
  // 0x4 remains.
  sh.SelectedFeats = hello->Features & kKipFeatures;
  const auto payload = sh.EncodePayload();
  if (auto w = co_await WriteKIPMessage(rc.get(), KIPTypeServerHello, payload); !w)
    co_return later(Errorf("write server hello failed: %w", w.error()));
  // The server hello had to go out under the first keys, as the client cannot derive the session
  // keys without the public key in it.
  if (auto r = rc->Rekey(bases->s2c, bases->c2s); !r) co_return later(Errorf("rekey failed: %w", r.error()));
  // No failure can follow that would need the recorded bytes, so the session's traffic is not
  // collected.
  uplink->StopRecording();
  co_return Out(ServerHandshakeOk{NetConnPtr(std::move(rc)), HandshakeZoda{user}});
}

// Takes over the connection and closes it on error, so the caller gets no connection back. zoda
// may be null, which leaves the user hash empty.
Task<Result<ServerSession>> ReadServerSession(NetConnPtr conn, const HandshakeZoda* zoda) {
  if (!conn) co_return Fail("nil conn");
  auto fail = [&conn](Error e) {
    (void)conn->Close();
    return Fail(std::move(e));
  };
  for (;;) {
    auto msg = co_await ReadKIPMessage(conn.get());
    if (!msg) co_return fail(msg.error());
    // Skips the message and reads the next one, so ignored messages may come before the one that
    // opens the session.
    if (msg->Type == KIPTypeIgnored) continue;
    ServerSession s;
    s.UserHash = zoda ? zoda->UserHash : std::string();
    switch (msg->Type) {
      case KIPTypeOpenTCP: {
        auto a = DecodeAddress(msg->Payload);
        if (!a) co_return fail(Errorf("decode target address failed: %w", a.error()));
        s.Type = SessionType::TCP;
        // Only this kind of session has a target; the other two leave it empty and do not look at
        // the payload.
        s.Target = a->hostport;
        break;
      }
      case KIPTypeStartMux: s.Type = SessionType::Multiplex; break;
      case KIPTypeStartUoT: s.Type = SessionType::UoT; break;
      default: co_return fail(Errorf("unknown kip message: {}", {}, msg->Type));
    }
    // Moved last, because fail still needs conn to close it in the cases above.
    s.Conn = std::move(conn);
    co_return s;
  }
}

}  // namespace lunvo::transport::sudoku
