/*
 * Performs the key exchange on byte buffers instead of a live connection, so each hello can be
 * carried as a payload by something else. The client seals its hello into RequestPayload; the
 * server tries its tables on those bytes, checks the hello and leaves its answer in
 * ResponsePayload. Both sides then derive the same session bases from the pre-shared key, the
 * X25519 secret and the client's nonce. WrapConn builds the same layers again over the real tunnel
 * with these bases; on the client it works only after ProcessResponse has succeeded.
 */
#include "transport/sudoku/early_handshake.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/base/clock.h"
#include "transport/sudoku/constants.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/record_conn.h"
#include "transport/sudoku/table.h"

namespace lunvo::transport::sudoku {

namespace x25519 = common::crypto::x25519;

namespace {

// Runs the layers offline: reads the given bytes, then end of data; collects every write.
class EarlyMemoryConn final : public NetConn {
public:
  // The input is copied, so the caller's span may go away. The output vector is shared, because
  // the layers own this connection and the caller still needs the bytes written.
  EarlyMemoryConn(std::span<const uint8_t> in, std::shared_ptr<std::vector<uint8_t>> out)
      : in_(in.begin(), in.end()), out_(std::move(out)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Tested before the end of data, so that a read of no bytes is not taken for the end.
    if (b.empty()) co_return size_t{0};
    if (off_ >= in_.size()) co_return Fail(errors::EOF_());
    const size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!out_) co_return Fail(errors::NetClosed());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    out_->insert(out_->end(), p, p + b.size());
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  // The executor is empty, as reads and writes here finish without waiting; a layer on top must
  // not schedule work through it.
  asio::any_io_executor GetExecutor() const override { return {}; }

private:
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  std::shared_ptr<std::vector<uint8_t>> out_;
};

ObfsParams paramsOf(const EarlyCodecConfig& c) { return {c.PaddingMin, c.PaddingMax, c.EnablePureDownlink}; }

// rc holds the layers, while written points at the buffer under them and fills as messages are
// written through rc.
struct MemoryStack {
  std::unique_ptr<RecordConn> rc;
  std::shared_ptr<std::vector<uint8_t>> written;
};

// client: the client's layers (seal c2s), else the server's (seal s2c), pre-shared keys.
Result<MemoryStack> memoryStack(const EarlyCodecConfig& c, const TablePtr& table, std::span<const uint8_t> in,
                                bool client) {
  MemoryStack s;
  s.written = std::make_shared<std::vector<uint8_t>>();
  std::shared_ptr<NetConn> mem = std::make_shared<EarlyMemoryConn>(in, s.written);
  auto stack = client ? BuildClientObfsConn(mem, table, paramsOf(c)) : BuildServerObfsConn(mem, table, paramsOf(c), false);
  const auto psk = DerivePSKDirectionalBases(c.PSK);
  // The base for sealing goes first and the one for opening second, so the two sides pass them in
  // opposite order; with the same order on both, neither could open the other's records.
  auto rc = client ? NewRecordConn(std::move(stack.conn), c.AEAD, psk.c2s, psk.s2c)
                   : NewRecordConn(std::move(stack.conn), c.AEAD, psk.s2c, psk.c2s);
  if (!rc) return Fail(rc.error());
  s.rc = std::move(*rc);
  return s;
}

Result<NetConnPtr> wrapSession(NetConnPtr&& tunnel, const EarlyCodecConfig& c, const TablePtr& table, bool client,
                               const BaseKey& c2s, const BaseKey& s2c) {
  // The tunnel is taken over here, before anything can fail, so the caller does not get it back on
  // an error.
  std::shared_ptr<NetConn> under(std::move(tunnel));
  auto stack = client ? BuildClientObfsConn(under, table, paramsOf(c)) : BuildServerObfsConn(under, table, paramsOf(c), false);
  auto rc = client ? NewRecordConn(std::move(stack.conn), c.AEAD, c2s, s2c) : NewRecordConn(std::move(stack.conn), c.AEAD, s2c, c2s);
  if (!rc) return Fail(rc.error());
  return NetConnPtr(std::move(*rc));
}

}  // namespace

Task<Result<std::unique_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                    uint32_t tableHint, bool hasHint,
                                                                    UserHashBytes userHash, uint32_t features) {
  if (!table) co_return Fail("nil table");
  auto st = std::make_unique<EarlyClientState>();
  // The key pair is made anew for each state, so the session bases differ even under the same
  // pre-shared key.
  auto priv = x25519::GeneratePrivateKey();
  if (!priv) co_return Fail(Errorf("ecdh generate failed: %w", priv.error()));
  auto pub = x25519::PublicKey(*priv);
  if (!pub) co_return Fail(Errorf("ecdh generate failed: %w", pub.error()));
  // The nonce has two uses: the server's reply must repeat it, and it goes into the session bases
  // on both sides.
  if (RAND_bytes(st->nonce_.data(), static_cast<int>(st->nonce_.size())) != 1)
    co_return Fail(Errorf("nonce generate failed: %w", Error::New("secure random source failed")));
  KIPClientHello hello;
  hello.Timestamp = static_cast<uint64_t>(ProcessClock().UnixSeconds());
  hello.UserHash = userHash;
  hello.Nonce = st->nonce_;
  hello.ClientPub = *pub;
  hello.Features = features;
  hello.TableHint = tableHint;
  hello.HasTableHint = hasHint;
  // The input is empty because this stack only writes; the reply is read through a second one in
  // ProcessResponse.
  auto ms = memoryStack(cfg, table, {}, true);
  if (!ms) co_return Fail(Errorf("client early crypto setup failed: %w", ms.error()));
  const auto payload = hello.EncodePayload();
  if (auto w = co_await WriteKIPMessage(ms->rc.get(), KIPTypeClientHello, payload); !w)
    co_return Fail(Errorf("write early client hello failed: %w", w.error()));
  // Taken only after the write has succeeded, when the buffer holds the whole sealed hello.
  st->RequestPayload = *ms->written;
  // Moved last, since the stack above still needed both the settings and the table.
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  st->ephemeral_ = *priv;
  co_return std::move(st);
}

// The response is taken by value, so the coroutine keeps its own copy while it is suspended.
Task<Result<void>> EarlyClientState::ProcessResponse(std::vector<uint8_t> response) {
  auto ms = memoryStack(cfg_, table_, response, true);
  if (!ms) co_return Fail(Errorf("client early crypto setup failed: %w", ms.error()));
  auto msg = co_await ReadKIPMessage(ms->rc.get());
  if (!msg) co_return Fail(Errorf("read early server hello failed: %w", msg.error()));
  if (msg->Type != KIPTypeServerHello) co_return Failf("unexpected early handshake message: {}", msg->Type);
  auto sh = DecodeKIPServerHelloPayload(msg->Payload);
  if (!sh) co_return Fail(Errorf("decode early server hello failed: %w", sh.error()));
  // Ties the reply to this hello: an answer made for another request carries another nonce and is
  // dropped before any key is derived.
  if (sh->Nonce != nonce_) co_return Fail("early handshake nonce mismatch");
  auto shared = X25519SharedSecret(&ephemeral_, sh->ServerPub);
  if (!shared) co_return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto bases = DeriveSessionDirectionalBases(cfg_.PSK, *shared, nonce_);
  if (!bases) co_return Fail(Errorf("derive session keys failed: %w", bases.error()));
  sessionC2S_ = bases->c2s;
  sessionS2C_ = bases->s2c;
  // Set last, so that a failure in any step above leaves WrapConn refusing.
  responseSet_ = true;
  co_return Result<void>{};
}

Result<NetConnPtr> EarlyClientState::WrapConn(NetConnPtr&& tunnel) const {
  if (!responseSet_) return Fail("early handshake not completed");
  auto c = wrapSession(std::move(tunnel), cfg_, table_, true, sessionC2S_, sessionS2C_);
  if (!c) return Fail(Errorf("setup client session crypto failed: %w", c.error()));
  return c;
}

// One attempt with one table: open the hello, check it, then answer. An error ends only this
// attempt, and the caller goes on to the next table.
Task<Result<std::unique_ptr<EarlyServerState>>> processEarlyClientPayloadForTable(
    const EarlyCodecConfig& cfg, TablePtr table, const ReplayCheck& replay, const std::vector<TablePtr>& tables,
    std::span<const uint8_t> request) {
  auto in = memoryStack(cfg, table, request, false);
  if (!in) co_return Fail(in.error());
  // Bytes that do not open under this table and key are expected to fail here, before the replay
  // check or any key generation.
  auto msg = co_await ReadKIPMessage(in->rc.get());
  if (!msg) co_return Fail(msg.error());
  if (msg->Type != KIPTypeClientHello) co_return Failf("unexpected handshake message: {}", msg->Type);
  auto hello = DecodeKIPClientHelloPayload(msg->Payload);
  if (!hello) co_return Fail(hello.error());
  if (HelloTimeSkewed(hello->Timestamp, ProcessClock().UnixSeconds())) co_return Fail("time skew/replay");
  const std::string user = UserHashHex(hello->UserHash);
  // An empty function turns the check off. It comes after the time check, so a hello refused for
  // its age never reaches it.
  if (replay && !replay(user, ProcessClock().Wall(), hello->Nonce)) co_return Fail("replay detected");
  // The table chosen here may differ from the one that opened the request; the reply and the later
  // session use the chosen one.
  auto resolved = ResolveClientHelloTable(table, tables, &*hello);
  if (!resolved) co_return Fail(Errorf("resolve table hint failed: %w", resolved.error()));
  auto priv = x25519::GeneratePrivateKey();
  if (!priv) co_return Fail(Errorf("ecdh generate failed: %w", priv.error()));
  auto pub = x25519::PublicKey(*priv);
  if (!pub) co_return Fail(Errorf("ecdh generate failed: %w", pub.error()));
  auto shared = X25519SharedSecret(&*priv, hello->ClientPub);
  if (!shared) co_return Fail(Errorf("ecdh failed: %w", shared.error()));
  auto bases = DeriveSessionDirectionalBases(cfg.PSK, *shared, hello->Nonce);
  if (!bases) co_return Fail(Errorf("derive session keys failed: %w", bases.error()));
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = *pub;
  // Only features known to both sides remain: an offer of 0x1c against 0x17 gives 0x14.
  sh.SelectedFeats = hello->Features & kKipFeatures;
  auto out = memoryStack(cfg, *resolved, {}, false);
  if (!out) co_return Fail(Errorf("server early crypto setup failed: %w", out.error()));
  const auto payload = sh.EncodePayload();
  if (auto w = co_await WriteKIPMessage(out->rc.get(), KIPTypeServerHello, payload); !w)
    co_return Fail(Errorf("write early server hello failed: %w", w.error()));
  // The state is created only once the reply is fully written, so a caller never gets one with
  // part of a response.
  auto st = std::make_unique<EarlyServerState>();
  st->ResponsePayload = *out->written;
  st->UserHash = user;
  st->cfg_ = cfg;
  st->table_ = *resolved;
  st->sessionC2S_ = bases->c2s;
  st->sessionS2C_ = bases->s2c;
  co_return std::move(st);
}

// The arguments are held by value in this coroutine, which lets the helper take references to them
// across its suspensions.
Task<Result<std::unique_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, ReplayCheck replay,
                                                                         std::vector<TablePtr> tables,
                                                                         std::vector<uint8_t> request) {
  if (request.empty()) co_return Fail("empty early payload");
  if (tables.empty()) co_return Fail("no tables configured");
  Error first;
  for (const auto& t : tables) {
    // Null entries are skipped; if the list holds nothing else, no error is recorded and the
    // general message below is returned.
    if (!t) continue;
    auto r = co_await processEarlyClientPayloadForTable(cfg, t, replay, tables, request);
    if (r) co_return r;
    // Keeps the error of the first table tried; later failures do not replace it.
    if (!first) first = r.error();
  }
  co_return Fail(first ? first : Error::New("early handshake probe failed"));
}

// There is no flag to test as on the client, because the handshake above fills in both bases
// before it hands out the state.
Result<NetConnPtr> EarlyServerState::WrapConn(NetConnPtr&& tunnel) const {
  auto c = wrapSession(std::move(tunnel), cfg_, table_, false, sessionC2S_, sessionS2C_);
  if (!c) return Fail(Errorf("setup server session crypto failed: %w", c.error()));
  return c;
}

}  // namespace lunvo::transport::sudoku
