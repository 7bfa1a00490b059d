#include "transport/sudoku/early_handshake_mask.h"

#include "transport/sudoku/constants.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"

namespace lunvo::transport::sudoku {

namespace {

EarlyCodecConfig codecOf(const ProtocolConfig& c, bool client) {
  return EarlyCodecConfig{client ? ClientAEADSeed(c.Key) : ServerAEADSeed(c.Key), c.AEADMethod, c.EnablePureDownlink,
                          c.PaddingMin, c.PaddingMax};
}

// The hooks' coroutines take everything by value: they outlive the call that made them only
// while the caller awaits them, and a lambda's captures must not be what they run on.
Task<Result<void>> handleResponse(std::shared_ptr<EarlyClientState> state, std::vector<uint8_t> resp) {
  co_return co_await state->ProcessResponse(std::move(resp));
}

Task<Result<httpmask::PreparedServerEarlyHandshake>> prepareServer(EarlyCodecConfig codec, std::vector<TablePtr> tables,
                                                                   std::vector<uint8_t> early) {
  auto st = co_await ProcessEarlyClientPayload(std::move(codec), GlobalReplayCheck(), std::move(tables), std::move(early));
  if (!st) co_return Fail(st.error());
  std::shared_ptr<EarlyServerState> state = std::move(*st);
  httpmask::PreparedServerEarlyHandshake p;
  p.ResponsePayload = state->ResponsePayload;
  p.UserHash = state->UserHash;
  p.WrapConn = [state](NetConnPtr& conn) -> Result<NetConnPtr> { return state->WrapConn(std::move(conn)); };
  co_return p;
}

}  // namespace

Task<Result<httpmask::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(const ProtocolConfig& cfg) {
  auto choice = PickClientTable(cfg);
  if (!choice) co_return Fail(choice.error());
  auto st = co_await NewEarlyClientState(codecOf(cfg, true), choice->table, choice->hint, choice->sendHint,
                                         KipUserHashFromKey(cfg.Key), kKipFeatures);
  if (!st) co_return Fail(st.error());
  std::shared_ptr<EarlyClientState> state = std::move(*st);
  auto h = std::make_shared<httpmask::ClientEarlyHandshake>();
  h->RequestPayload = state->RequestPayload;
  h->HandleResponse = [state](std::vector<uint8_t> resp) { return handleResponse(state, std::move(resp)); };
  h->Ready = [state] { return state->Ready(); };
  h->WrapConn = [state](NetConnPtr& conn) -> Result<NetConnPtr> { return state->WrapConn(std::move(conn)); };
  co_return h;
}

httpmask::TunnelServerEarlyHandshakePtr NewHTTPMaskServerEarlyHandshake(const ProtocolConfig& cfg) {
  auto hook = std::make_shared<httpmask::TunnelServerEarlyHandshake>();
  std::vector<TablePtr> tables = cfg.Tables;
  if (tables.empty() && cfg.Table) tables.push_back(cfg.Table);
  const EarlyCodecConfig codec = codecOf(cfg, false);
  hook->Prepare = [codec, tables](std::vector<uint8_t> early) { return prepareServer(codec, tables, std::move(early)); };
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
