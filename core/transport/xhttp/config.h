#pragma once
// The XHTTP settings both ends share, and what is made from them: normalised values, the
// client's request headers, where the session identifier, the sequence number and packet-up
// data go in a request and how the server reads them back, the x-padding, and the server's
// cross-origin answer headers. A Config is never changed once built: any number of connections
// use one at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/xhttp/http.h"
#include "transport/xhttp/range.h"

namespace lunvo::transport::xhttp {

// Connection-reuse limits (range texts, "0" by default: no limit).
struct ReuseConfig {
  std::string MaxConcurrency{}, MaxConnections{}, CMaxReuseTimes{}, HMaxRequestTimes{}, HMaxReusableSecs{};
  struct ManagerRanges {
    Range MaxConcurrency, MaxConnections;
  };
  struct EntryRanges {
    Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  };
  Result<ManagerRanges> ResolveManagerConfig() const;
  Result<EntryRanges> ResolveEntryConfig() const;
};

struct Config;
using ConfigPtr = std::shared_ptr<const Config>;

struct XPaddingConfig {
  int64_t Length = 0;
  std::string Placement, Key, Header, RawURL, Method;
};

struct Config {
  std::string Host, Path, Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement, SessionKey, SeqPlacement, SeqKey;
  std::string UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes, ScMinPostsIntervalMs;
  std::optional<ReuseConfig> Reuse;
  ConfigPtr DownloadConfig;

  std::string NormalizedPath() const;
  std::string NormalizedMode() const;
  std::string GetNormalizedUplinkHTTPMethod() const;
  std::string GetNormalizedSessionPlacement() const;
  std::string GetNormalizedSeqPlacement() const;
  std::string GetNormalizedSessionKey() const;
  std::string GetNormalizedSeqKey() const;
  std::string GetNormalizedUplinkDataPlacement() const;

  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;

  Header GetRequestHeader() const;
  Header GetRequestHeaderWithPayload(std::span<const uint8_t> payload, Range piece) const;
  std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(std::span<const uint8_t> payload,
                                                                                Range piece) const;

  void ApplyZodaToRequest(Request& req, std::string_view sessionID, std::string_view seq) const;
  // From the server's view of a request whose path starts with basePath.
  std::pair<std::string, std::string> ExtractZodaFromRequest(const ServerExchange& req, std::string_view basePath) const;

  Result<void> FillStreamRequest(Request& req, std::string_view sessionID) const;
  Result<void> FillDownloadRequest(Request& req, std::string_view sessionID) const { return FillStreamRequest(req, sessionID); }
  Result<void> FillPacketRequest(Request& req, std::string_view sessionID, std::string_view seq,
                                 std::span<const uint8_t> payload) const;

  // Padding placed on a request or a response (see padding.cpp).
  void ApplyXPaddingToRequest(Request& req, const XPaddingConfig& p) const;
  void ApplyXPaddingToResponse(Header& responseHeaders, const XPaddingConfig& p) const;
  std::string ExtractXPaddingFromRequest(const ServerExchange& req, bool obfsMode) const;
  bool IsPaddingValid(std::string_view padding, int64_t from, int64_t to, std::string_view method) const;

  void WriteResponseHeader(Header& responseHeaders, std::string_view method, const Header& requestHeaders) const;

private:
  Result<void> applyPadding(Request& req) const;
};

// "%s-%d" / "%s_%d" names of the packet-up data pieces.
std::string PieceHeaderName(std::string_view key, size_t i);
std::string PieceCookieName(std::string_view key, size_t i);
// Base64url without padding.
std::string EncodeB64URL(std::span<const uint8_t> b);
std::optional<std::vector<uint8_t>> DecodeB64URL(std::string_view s);

// Padding texts.
std::string GeneratePadding(std::string_view method, int64_t length);
std::string GenerateTokenishPaddingBase62(int64_t targetBytes);
std::optional<std::string> RandStringFromCharset(int64_t n, std::string_view charset);
// HPACK static Huffman coded size in bytes (RFC 7541 Appendix B).
size_t HuffmanCodedSize(std::string_view s);
void ApplyXPaddingToHeader(Header& h, const XPaddingConfig& p);
void ApplyPaddingToQuery(Request& req, std::string_view key, std::string_view value);

}  // namespace lunvo::transport::xhttp
