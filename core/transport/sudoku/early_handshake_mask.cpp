/*
 * Turns the coroutine-based early key exchange into the plain functions that the HTTP tunnel
 * calls. A hook builder reduces the ProtocolConfig to an EarlyCodecConfig, and the hooks then keep
 * the handshake state alive by capturing a shared pointer to it. On the client the request payload
 * is ready at once, but the response has to be handled before a stream can be wrapped. On the
 * server a single Prepare call gives the answer, the user hash and the wrapper for that request.
 * The dial hands over both the early hooks and the ordinary handshake, which the tunnel can run
 * instead.
 */
#include "transport/sudoku/early_handshake_mask.h"

#include "transport/sudoku/constants.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"

namespace lunvo::transport::sudoku {

namespace {

// The early handshake only moves bytes through memory: its coroutines never wait, so the
// tunnel's synchronous hooks run them to the end on a private loop.
template <typename T>
Result<T> runInMemory(Task<Result<T>> t) {
  asio::io_context io;
  std::optional<Result<T>> out;
  asio::co_spawn(io, std::move(t), [&out](std::exception_ptr e, Result<T> v) {
    // When e is set, v holds no outcome, so the exception is tested first and becomes an ordinary
    // error.
    out.emplace(e ? Result<T>(Fail("early handshake failed")) : std::move(v));
  });
  io.run();
  // run() returns once the loop has no work left, so a task suspended on something outside this
  // loop ends here with out still empty.
  if (!out) return Fail("early handshake did not complete");
  return std::move(*out);
}

struct Unit {};
Task<Result<Unit>> asUnit(Task<Result<void>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return Fail(r.error());
  co_return Unit{};
}

EarlyCodecConfig codecOf(const ProtocolConfig& c, bool client) {
  return EarlyCodecConfig{client ? ClientAEADSeed(c.Key) : ServerAEADSeed(c.Key), c.AEADMethod, c.EnablePureDownlink,
                          c.PaddingMin, c.PaddingMax};
}

}  // namespace

Result<httpmask::ClientEarlyHandshakePtr> NewHTTPMaskClientEarlyHandshake(const ProtocolConfig& cfg) {
  auto choice = PickClientTable(cfg);
  if (!choice) return Fail(choice.error());
  auto st = runInMemory(NewEarlyClientState(codecOf(cfg, true), choice->table, choice->hint, choice->sendHint,
                                            KipUserHashFromKey(cfg.Key), kKipFeatures));
  if (!st) return Fail(st.error());
  std::shared_ptr<EarlyClientState> state = std::move(*st);
  auto h = std::make_shared<httpmask::ClientEarlyHandshake>();
  // Copied, not moved, so the state keeps its own payload.
  h->RequestPayload = state->RequestPayload;
  h->HandleResponse = [state](std::span<const uint8_t> resp) -> Result<void> {
    auto r = runInMemory(asUnit(state->ProcessResponse(std::vector<uint8_t>(resp.begin(), resp.end()))));
    if (!r) return Fail(r.error());
    return {};
  };
  h->Ready = [state] { return state->Ready(); };
  h->WrapConn = [state](NetConnPtr& conn) -> Result<NetConnPtr> { return state->WrapConn(std::move(conn)); };
  return h;
}

httpmask::TunnelServerEarlyHandshakePtr NewHTTPMaskServerEarlyHandshake(const ProtocolConfig& cfg) {
  auto hook = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
  std::vector<TablePtr> tables = cfg.Tables;
  // The single Table counts only when the list is empty. With neither set, the hook is still built
  // and Prepare fails with "no tables configured".
  if (tables.empty() && cfg.Table) tables.push_back(cfg.Table);
  const EarlyCodecConfig codec = codecOf(cfg, false);
  // The codec and tables are captured by value, so the hook does not depend on cfg after this
  // function returns.
  hook->Prepare = [codec, tables](std::span<const uint8_t> early) -> Result<httpmask::PreparedServerEarlyHandshake> {
    auto st = runInMemory(
        ProcessEarlyClientPayload(codec, GlobalReplayCheck(), tables, std::vector<uint8_t>(early.begin(), early.end())));
    if (!st) return Fail(st.error());
    std::shared_ptr<EarlyServerState> state = std::move(*st);
    httpmask::PreparedServerEarlyHandshake p;
    p.ResponsePayload = state->ResponsePayload;
    p.UserHash = state->UserHash;
    p.WrapConn = [state](NetConnPtr& conn) -> Result<NetConnPtr> { return state->WrapConn(std::move(conn)); };
    return p;
  };
  return hook;
}

std::shared_ptr<httpmask::HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg,
                                                                        bool passThroughOnReject) {
  httpmask::TunnelServerEarlyHandshakePtr hook;
  // Must come before cfg is moved below; a null cfg leaves the hook null.
  if (cfg) hook = NewHTTPMaskServerEarlyHandshake(*cfg);
  return std::make_shared<httpmask::HTTPMaskTunnelServer>(std::move(cfg), passThroughOnReject, std::move(hook));
}

httpmask::UpgradeFunc TunnelUpgrade(ProtocolConfig cfg) {
  // Keeps ClientHandshake from writing the legacy HTTP header into a stream that already runs
  // inside a tunnel.
  cfg.DisableHTTPMask = true;
  return [cfg](NetConnPtr&& tunnel) { return ClientHandshake(std::move(tunnel), cfg); };
}

Task<Result<NetConnPtr>> DialHTTPMaskTunnel(Context ctx, std::string serverAddr, ProtocolConfig cfg,
                                            component::http::DialFunc dial) {
  // Copies cfg, so this has to precede the move into the shared config.
  auto upgrade = TunnelUpgrade(cfg);
  auto shared = std::make_shared<const ProtocolConfig>(std::move(cfg));
  co_return co_await httpmask::DialHTTPMaskTunnel(ctx, std::move(serverAddr), std::move(shared), std::move(dial),
                                                  std::move(upgrade), &NewHTTPMaskClientEarlyHandshake);
}

}  // namespace lunvo::transport::sudoku
