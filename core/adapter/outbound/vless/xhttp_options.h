/*
 * Plain data filled by the structure decoder, with a description table after each struct that ties
 * its fields to configuration keys. Vless::InitXHTTP reads the result: it copies XHTTPOptions into
 * the upload settings, then lays XHTTPDownloadSettings over a copy of them. The optional fields
 * let it tell an absent key from one set to false or to empty text. Apart from ECH and REALITY,
 * the values are passed on here without being checked or parsed.
 */
#pragma once
// The "xhttp-opts" block of a VLESS proxy: the XHTTP settings, connection reuse, and the
// optional separate download connection whose absent keys inherit the proxy's.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/structure/structure.h"

namespace lunvo::adapter::outbound {

// The limits are kept as text and handed to the transport unchanged, which is why the tests write
// '1' in quotes.
struct XHTTPReuseSettings {
  std::string MaxConcurrency, MaxConnections, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  // Travels apart from the limits, as the keep-alive of each side's transport.
  int64_t HKeepAlivePeriod = 0;  // seconds; negative: off; 0: the transport's default
};
LUNVO_DESCRIBE(XHTTPReuseSettings, "proxy", LUNVO_FIELD(MaxConcurrency, "max-concurrency,omitempty"),
               LUNVO_FIELD(MaxConnections, "max-connections,omitempty"),
               LUNVO_FIELD(CMaxReuseTimes, "c-max-reuse-times,omitempty"),
               LUNVO_FIELD(HMaxRequestTimes, "h-max-request-times,omitempty"),
               LUNVO_FIELD(HMaxReusableSecs, "h-max-reusable-secs,omitempty"),
               LUNVO_FIELD(HKeepAlivePeriod, "h-keep-alive-period,omitempty"))

struct XHTTPDownloadSettings {
  // An empty Path or Host that is present still replaces the inherited one. An empty Host then
  // falls back to the server name, and after that to the server.
  std::optional<std::string> Path, Host;
  // Replaces the proxy's header map as a whole; the two are not merged, so headers needed on both
  // sides must be repeated.
  std::optional<std::map<std::string, std::string>> Headers;
  // Also taken as a whole: a block that sets one limit leaves the others empty and does not
  // inherit them.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int64_t> Port;
  // Needs three states: with "tls: true" on the proxy, an absent key keeps TLS on for the download
  // and false turns it off.
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  // Parsed only when present; otherwise the download side shares the settings the adapter has
  // already parsed. A parse error stops the outbound from being built.
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  // ServerName is used twice, as the TLS host and as the fallback for an empty HTTP host.
  std::optional<std::string> Fingerprint, Certificate, PrivateKey, ServerName, ClientFingerprint;
};
LUNVO_DESCRIBE(XHTTPDownloadSettings, "proxy", LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(Host, "host,omitempty"),
               LUNVO_FIELD(Headers, "headers,omitempty"), LUNVO_FIELD(ReuseSettings, "reuse-settings,omitempty"),
               LUNVO_FIELD(Server, "server,omitempty"), LUNVO_FIELD(Port, "port,omitempty"),
               LUNVO_FIELD(TLS, "tls,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"), LUNVO_FIELD(RealityOpts, "reality-opts,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ServerName, "servername,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"))

struct XHTTPOptions {
  // An empty Host is replaced by the proxy's "servername" or its server. Mode "stream-one" is
  // refused together with DownloadSettings.
  std::string Path, Host, Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  // These settings and the placement and size settings below have no counterpart in
  // XHTTPDownloadSettings, so a separate download connection uses the same values.
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod;
  std::string SessionPlacement, SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey;
  std::string UplinkChunkSize, ScMaxEachPostBytes, ScMinPostsIntervalMs;
  // Without a value the transport's default reuse settings apply and the keep-alive period is 0.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  // Having a value is what creates the second side, even if every field in it is absent; the
  // download then dials the proxy's own server through a transport of its own.
  std::optional<XHTTPDownloadSettings> DownloadSettings;
};
LUNVO_DESCRIBE(XHTTPOptions, "proxy", LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(Host, "host,omitempty"),
               LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(Headers, "headers,omitempty"),
               LUNVO_FIELD(NoGRPCHeader, "no-grpc-header,omitempty"),
               LUNVO_FIELD(XPaddingBytes, "x-padding-bytes,omitempty"),
               LUNVO_FIELD(XPaddingObfsMode, "x-padding-obfs-mode,omitempty"),
               LUNVO_FIELD(XPaddingKey, "x-padding-key,omitempty"),
               LUNVO_FIELD(XPaddingHeader, "x-padding-header,omitempty"),
               LUNVO_FIELD(XPaddingPlacement, "x-padding-placement,omitempty"),
               LUNVO_FIELD(XPaddingMethod, "x-padding-method,omitempty"),
               LUNVO_FIELD(UplinkHTTPMethod, "uplink-http-method,omitempty"),
               LUNVO_FIELD(SessionPlacement, "session-placement,omitempty"),
               LUNVO_FIELD(SessionKey, "session-key,omitempty"), LUNVO_FIELD(SeqPlacement, "seq-placement,omitempty"),
               LUNVO_FIELD(SeqKey, "seq-key,omitempty"),
               LUNVO_FIELD(UplinkDataPlacement, "uplink-data-placement,omitempty"),
               LUNVO_FIELD(UplinkDataKey, "uplink-data-key,omitempty"),
               LUNVO_FIELD(UplinkChunkSize, "uplink-chunk-size,omitempty"),
               LUNVO_FIELD(ScMaxEachPostBytes, "sc-max-each-post-bytes,omitempty"),
               LUNVO_FIELD(ScMinPostsIntervalMs, "sc-min-posts-interval-ms,omitempty"),
               LUNVO_FIELD(ReuseSettings, "reuse-settings,omitempty"),
               LUNVO_FIELD(DownloadSettings, "download-settings,omitempty"))

}  // namespace lunvo::adapter::outbound
