#pragma once
// Client hellos shaped like a browser's. An identity names a declarative template (hello_
// templates.cpp): cipher suites, extensions in order with their contents, where GREASE goes,
// which extensions a browser permutes, and the padding rule. Building a template gives a
// HelloState: the concrete hello of one connection (GREASE values drawn, extensions
// permuted, key shares generated) that can still be edited before it is marshalled.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "component/tlsclient/key_share.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsclient {

// Extension code points.
inline constexpr uint16_t kExtServerName = 0x0000;
inline constexpr uint16_t kExtStatusRequest = 0x0005;
inline constexpr uint16_t kExtSupportedGroups = 0x000a;
inline constexpr uint16_t kExtPointFormats = 0x000b;
inline constexpr uint16_t kExtSignatureAlgorithms = 0x000d;
inline constexpr uint16_t kExtALPN = 0x0010;
inline constexpr uint16_t kExtSCT = 0x0012;
inline constexpr uint16_t kExtPadding = 0x0015;
inline constexpr uint16_t kExtExtendedMasterSecret = 0x0017;
inline constexpr uint16_t kExtCompressCertificate = 0x001b;
inline constexpr uint16_t kExtRecordSizeLimit = 0x001c;
inline constexpr uint16_t kExtDelegatedCredential = 0x0022;
inline constexpr uint16_t kExtSessionTicket = 0x0023;
inline constexpr uint16_t kExtPreSharedKey = 0x0029;
inline constexpr uint16_t kExtSupportedVersions = 0x002b;
inline constexpr uint16_t kExtCookie = 0x002c;
inline constexpr uint16_t kExtPskModes = 0x002d;
inline constexpr uint16_t kExtKeyShare = 0x0033;
inline constexpr uint16_t kExtNPN = 0x3374;
inline constexpr uint16_t kExtALPSOld = 0x4469;
inline constexpr uint16_t kExtALPSNew = 0x44cd;
inline constexpr uint16_t kExtChannelIDOld = 0x754f;
inline constexpr uint16_t kExtECH = 0xfe0d;
inline constexpr uint16_t kExtRenegotiationInfo = 0xff01;

// Stands for the GREASE value of a slot in a template's lists (cipher, group, version); the
// builder replaces it by the value drawn for the connection.
inline constexpr uint16_t kGreasePlaceholder = 0x0a0a;
bool IsGrease(uint16_t v);

enum class ExtKind {
  Grease1,         // first GREASE extension, empty
  Grease2,         // second GREASE extension, one zero byte
  ServerName,      // the configured name; left out for IP literals and an empty name
  Empty,           // a fixed extension with an empty body (EMS, session ticket, SCT, NPN...)
  Opaque,          // a fixed body (renegotiation_info, status_request, point formats...)
  U16List,         // len16 + u16 values (groups, signature algorithms, delegated credential)
  U16ListLen8,     // len8 + u16 values (supported versions, compress certificate)
  ALPN,            // protocols (config's list when set)
  ALPS,            // application settings, same shape as ALPN
  KeyShare,        // one entry per group of `values` (GREASE: one zero byte)
  PskModes,        // `01`
  EchGreaseChrome, // ECH GREASE as BoringSSL sends it
  EchGreaseFirefox,// ECH GREASE as NSS sends it
  Padding,         // the RFC 7685 rule of BoringSSL and NSS
  PreSharedKey,    // resumption only: never sent without a cached ticket, which we never hold
  Cookie,          // the HelloRetryRequest cookie echoed in a second hello
};

struct ExtTemplate {
  ExtKind kind;
  uint16_t code = 0;               // the code point (GREASE kinds: drawn)
  std::vector<uint16_t> values{};  // list kinds; KeyShare: the groups with a share
  std::vector<std::string> protos{};
  Bytes body{};                    // Opaque; ECH GREASE and Cookie after building
  bool shuffle = false;            // part of the block a browser permutes per connection
};

struct HelloTemplate {
  std::vector<uint16_t> cipher_suites{};
  std::vector<ExtTemplate> extensions{};
  size_t session_id_len = 32;
  // False for TLS 1.2-only hellos (no supported_versions extension).
  bool tls13 = true;
};

// The weights of the randomised hello: the chance of each coin.
struct Weights {
  double ALPN = 0.70;
  double TLSVersMax_TLS13 = 0.40;
  double TLSVersMin_TLS10 = 0.50;
  double CipherSuites_Remove = 0.40;
  double SigAndHash_ECDSA_SHA1 = 0.63;
  double SigAndHash_ECDSA_P521_SHA512 = 0.59;
  double SigAndHash_PSS_SHA256 = 0.51;
  double SigAndHash_PSS_SHA384_SHA512 = 0.90;
  double Groups_X25519MLKEM768 = 0.71;
  double Groups_X25519 = 0.71;
  double Groups_P521 = 0.46;
  double FirstKeyShare_P256 = 0.25;
  double KeyShare_AppendP256 = 0.50;
  double KeyShare_PrependX25519MLKEM768 = 0.50;
  double Padding = 0.62;
  double StatusRequest = 0.74;
  double SCT = 0.46;
  double RenegotiationInfo = 0.75;
  double ExtendedMasterSecret = 0.77;
  double ALPS = 0.33;
};
using Seed = std::array<uint8_t, 32>;
Seed NewPRNGSeed();

// A browser identity: the fingerprint table maps names to these.
struct ClientHelloID {
  std::string Client;   // browser name ("Chrome"); empty with Version: no fingerprint
  std::string Version;  // "133", "100_PSK"...
  std::optional<Seed> seed{};
  std::optional<Weights> weights{};
  std::string Str() const { return Client + "-" + Version; }
  bool Empty() const { return Client.empty() && Version.empty(); }
  bool operator==(const ClientHelloID& o) const { return Client == o.Client && Version == o.Version; }
};

// The template of an identity; an error for an identity no template exists for.
[[nodiscard]] Result<HelloTemplate> TemplateFor(const ClientHelloID& id);
// The shape of the randomised hello for a seed and weights (same inputs, same shape).
HelloTemplate RandomizedTemplate(const Seed& seed, const Weights& w);

// One connection's hello, editable until marshalled.
struct HelloState {
  Bytes random;       // 32 bytes
  Bytes session_id;   // 0 or 32 bytes
  std::vector<uint16_t> cipher_suites;
  std::vector<ExtTemplate> extensions;
  std::vector<KeySharePtr> keys;  // one per non-GREASE group of the key_share extension
  std::string server_name;        // sent unless empty or an IP literal
  bool tls13 = true;
  // The handshake message (4-byte header on), as Marshal last made it.
  Bytes raw;

  // Encodes the hello into raw. Padding follows the rule for the final size.
  void Marshal();
  KeyShare* FindKey(uint16_t group) const;
  ExtTemplate* Find(uint16_t code);
  // Key shares for every group the key_share extension lists and keys lacks; drops keys of
  // groups it no longer lists.
  [[nodiscard]] Result<void> SyncKeys();
};

// Builds the hello of tmpl for a connection: draws GREASE values, permutes, generates keys,
// and marshals it. next_protos replaces the template's ALPN protocols when not empty.
[[nodiscard]] Result<HelloState> BuildHello(const HelloTemplate& tmpl, const std::string& server_name,
                                            const std::vector<std::string>& next_protos);

// The second hello after a HelloRetryRequest: same extensions and GREASE, a key share for
// group alone, the cookie echoed when given, no padding.
[[nodiscard]] Result<void> RetryHello(HelloState& st, uint16_t group, std::span<const uint8_t> cookie);

bool IsIPLiteral(const std::string& host);

}  // namespace lunvo::component::tlsclient
