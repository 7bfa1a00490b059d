#pragma once
// The "sudoku" outbound: each connection runs its own Sudoku session over a TCP connection to
// the server (with the legacy HTTP mask's disguised request head unless the mask is off), or
// inside an HTTP tunnel; UDP sessions carry datagrams over one such stream.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/frame.h"
#include "common/base/async_lock.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/httpmask/client.h"
#include "transport/sudoku/multiplex/multiplex.h"

namespace lunvo::adapter::outbound {

struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
};
LUNVO_DESCRIBE(SudokuHTTPMaskOptions, "proxy", LUNVO_FIELD(Disable, "disable,omitempty"),
               LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(TLS, "tls,omitempty"), LUNVO_FIELD(Host, "host,omitempty"),
               LUNVO_FIELD(PathRoot, "path-root,omitempty"), LUNVO_FIELD(Multiplex, "multiplex,omitempty"))

struct SudokuOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int64_t> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskBlock;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
};
LUNVO_DESCRIBE(SudokuOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Key, "key"),
               LUNVO_FIELD(AEADMethod, "aead-method,omitempty"), LUNVO_FIELD(PaddingMin, "padding-min,omitempty"),
               LUNVO_FIELD(PaddingMax, "padding-max,omitempty"), LUNVO_FIELD(TableType, "table-type,omitempty"),
               LUNVO_FIELD(EnablePureDownlink, "enable-pure-downlink,omitempty"),
               LUNVO_FIELD(HTTPMask, "http-mask,omitempty"), LUNVO_FIELD(HTTPMaskMode, "http-mask-mode,omitempty"),
               LUNVO_FIELD(HTTPMaskTLS, "http-mask-tls,omitempty"), LUNVO_FIELD(HTTPMaskHost, "http-mask-host,omitempty"),
               LUNVO_FIELD(PathRoot, "path-root,omitempty"),
               LUNVO_FIELD(HTTPMaskMultiplex, "http-mask-multiplex,omitempty"),
               LUNVO_FIELD(HTTPMaskBlock, "httpmask,omitempty"), LUNVO_FIELD(CustomTable, "custom-table,omitempty"),
               LUNVO_FIELD(CustomTables, "custom-tables,omitempty"))

class Sudoku final : public StreamAdapter {
public:
  Sudoku(BaseOption base, const SudokuOption& option, transport::sudoku::ProtocolConfig conf);

  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Result<void> Close() override;

  // The settings every dial starts from (exposed for the tests).
  const transport::sudoku::ProtocolConfig& BaseConfig() const { return baseConf_; }
  // The per-dial settings: the target from metadata, checked as a client's.
  Result<transport::sudoku::ProtocolConfig> BuildConfig(const constant::Metadata* metadata) const;

private:
  // A handshaken stream to the server for cfg.
  Task<Result<NetConnPtr>> dialAndHandshake(Context ctx, transport::sudoku::ProtocolConfig cfg);

  // A stream of the adapter's one multiplex session (made on first use, replaced once closed).
  Task<Result<NetConnPtr>> dialMultiplex(Context ctx, std::string target);
  Task<Result<transport::sudoku::multiplex::MultiplexClientPtr>> getOrCreateMuxClient(Context ctx);
  // Forgets and closes c when it is still the stored session.
  void resetMuxClient(const transport::sudoku::multiplex::MultiplexClientPtr& c);

  // The pooled tunnel client for cfg's server, TLS flag and host (made when missing).
  Result<std::shared_ptr<transport::sudoku::httpmask::TunnelClient>> getOrCreateHTTPMaskClient(
      const transport::sudoku::ProtocolConfig& cfg);
  void resetHTTPMaskClient();
  component::http::DialFunc dialFunc() const;

  transport::sudoku::ProtocolConfig baseConf_;
  std::mutex httpMaskMu_;
  std::shared_ptr<transport::sudoku::httpmask::TunnelClient> httpMaskClient_;  // guarded by httpMaskMu_
  std::string httpMaskKey_;                                                     // guarded by httpMaskMu_
  std::mutex muxMu_;
  transport::sudoku::multiplex::MultiplexClientPtr muxClient_;  // guarded by muxMu_
  // Held while a session is being made, so concurrent dials share it.
  AsyncMutex muxCreate_{DefaultRuntime().executor()};
};

// Normalised multiplex setting: "on", "auto" or "off".
std::string NormalizeHTTPMaskMultiplex(std::string_view s);
// The mode opens an HTTP tunnel ("stream", "poll", "auto", "ws").
bool HTTPTunnelModeEnabled(std::string_view mode);

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);
void RegisterSudoku();

}  // namespace lunvo::adapter::outbound
