#pragma once
// The XHTTP client: turns one proxied connection into HTTPS requests to the server's XHTTP
// path (stream-one, stream-up or packet-up) and returns it as a connection whose reads come
// from a download response body and whose writes go into upload requests.

#include <memory>
#include <string>

#include "transport/xhttp/config.h"
#include "transport/xhttp/conn.h"
#include "transport/xhttp/reuse.h"
#include "transport/xhttp/transport.h"
#include "transport/registry/registry.h"

namespace lunvo::transport::xhttp {

// "auto" resolved: packet-up without REALITY; with it stream-up when a download config
// exists, else stream-one. Other modes as given.
std::string EffectiveMode(const Config& cfg, bool reality);

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string NewSessionID();

// The transport registry's pooled transport "xhttp": one per outbound, keeping its idle
// HTTP/1.1 connections and HTTP/2 sessions for the next dials until Close.
class Client final : public PooledTransport {
public:
  // Fails with the range errors, "xhttp mode %s is not implemented yet", "xhttp: download
  // manager requires download transport maker" and the reuse-limit errors.
  static Result<std::shared_ptr<Client>> New(ConfigPtr cfg, TransportMaker upload, TransportMaker download,
                                             bool reality);
  ~Client() override;
  Task<Result<NetConnPtr>> Dial(Context ctx) override;
  // Aborts every request of every connection and closes the reuse managers.
  Result<void> Close() override;
  const std::string& Mode() const { return mode_; }
  const ReuseManagerPtr& UploadManager() const { return uploadManager_; }
  const ReuseManagerPtr& DownloadManager() const { return downloadManager_; }

private:
  Client() = default;
  std::pair<RoundTripperPtr, RoundTripperPtr> getTransport();
  Task<Result<NetConnPtr>> dial(Context ctx, const std::string& mode);

  Context ctx_;
  Context::CancelFunc cancel_;
  std::string mode_;
  ConfigPtr cfg_;
  Range scMaxEachPostBytes_, scMinPostsIntervalMs_;
  TransportMaker makeTransport_, makeDownloadTransport_;
  ReuseManagerPtr uploadManager_, downloadManager_;
};
using ClientPtr = std::shared_ptr<Client>;

// The settings record of "xhttp": Client::New's arguments.
struct PooledOptions {
  ConfigPtr Settings;
  TransportMaker Upload, Download;  // Download: empty without "download-settings"
  bool Reality = false;
};
// Makes "xhttp" known to the transport registry; false when the name was taken.
bool RegisterXHTTPClientTransport();

}  // namespace lunvo::transport::xhttp
