#pragma once
// The option decoder: fills an option record from one configuration map (a YAML mapping, or a
// YAML::Node map built in code), matching keys to members by tag, converting value kinds
// (weakly typed when asked), checking required keys, and wording every error the same way for
// every proxy, group, provider and listener. Records describe themselves once:
//
//   struct BasicOption {
//     bool TFO = false;
//     std::string Interface;
//   };
//   LUNVO_DESCRIBE(BasicOption, "proxy",
//       LUNVO_FIELD(TFO, "tfo,omitempty"),
//       LUNVO_FIELD(Interface, "interface-name,omitempty"))
//   struct HttpOption : BasicOption {           // embedded: its keys sit beside Name's
//     std::string Name;
//     std::uint16_t Port = 0;
//     std::optional<bool> TLS;                    // stays empty when "tls" is absent
//     std::map<std::string, std::string> Headers;
//   };
//   LUNVO_DESCRIBE(HttpOption, "proxy",
//       LUNVO_EMBED(BasicOption),
//       LUNVO_FIELD(Name, "name"),                // no "omitempty": required
//       LUNVO_FIELD(Port, "port"),
//       LUNVO_FIELD(TLS, "tls,omitempty"),
//       LUNVO_FIELD(Headers, "headers,omitempty"))
//
//   Decoder d({.Tag = "proxy", .WeakTyping = true, .KeyNormalizer = UnderscoreToDash});
//   HttpOption opt;
//   Result<void> r = d.Decode(node, &opt);
//
// The second argument of LUNVO_DESCRIBE lists the tag keys the texts are written for ("proxy",
// or "proxy obfs" when both decoders read the record under the same keys); for any other tag
// key a member's text is empty, so it is read under its declared name and is required.
// Tag text: "key,opt,..." with options "omitempty" (may be absent), "squash" (a record member
// filled from the parent's map) and "remain" (a map member receiving the unused entries);
// key "-" never decodes the member, an empty key means the declared name. Describe a record
// before the records that use it; describe.h lists the member types and the text hook.
//
// Input values: the YAML scalar of a profile is read as the YAML core schema reads it (plain
// 443 is an integer, '443' a text). A map built in code should hold texts as TextNode(...) so
// that "true" or "443" stay texts. Null and absent values leave members untouched. The input
// is only read (no size() caches, no inserting operator[]), so several threads may decode one
// input at once; an any-value member (YAML::Node) shares nodes with the input.
//
// Errors: the texts are the engine's own (see the decoder's tests); failures of a map or a
// record are gathered and joined by "," into one error. Numbers are checked against the
// member's width: 70000 for a uint16 fails with "cannot parse 'port' as int: ..." instead of
// being stored cut down.

#include <functional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "common/base/error.h"
#include "common/structure/describe.h"

namespace lunvo::common::structure {

// Rewrites a key name before the case-insensitive key match; empty: keys are not rewritten.
using KeyNormalizerFunc = std::function<std::string(std::string_view)>;

struct DecoderOption {
  std::string Tag;          // the tag key the members' texts are read for, e.g. "proxy"
  bool WeakTyping = false;  // converts numbers, truth values and texts into one another
  KeyNormalizerFunc KeyNormalizer = nullptr;
};

// Replaces every "_" by "-": the proxy and inbound parsers read skip_cert_verify as
// skip-cert-verify.
std::string UnderscoreToDash(std::string_view key);

// A scalar as decode errors quote it: its credentials masked (MaskURLCredentials), then its
// first 32 characters, then "…" when it is longer. A profile may hold a private key or a
// password in a field of the wrong type; the error must not carry it whole into the log and
// the controller's reply.
std::string ClipScalar(std::string_view text);

// The text with the credentials of every URL in it replaced by "***", scheme and host kept:
// the user information of "scheme://userinfo@host" (up to the last "@" before the first
// blank, "?", "#", quote or angle bracket: a password that holds "/" is masked whole), and a
// link whose whole body is Base64 of text holding ":" (vmess://BASE64 of a JSON record with
// its id, ss://BASE64 of "method:password@host:port"), 16 Base64 characters or more.
std::string MaskURLCredentials(std::string_view text);

// A text scalar for maps built in code: plain scalars assigned in code are read by the YAML
// core schema, so a text such as "true" or "8080" must be marked as one.
YAML::Node TextNode(std::string_view text);

// Holds only its option: any number of callers may decode with one decoder at once.
class Decoder {
public:
  explicit Decoder(DecoderOption option) : option_(std::move(option)) {}

  // Fills *dst from src (a map; null counts as an empty map). Members written before a
  // failure stay written; callers discard a record whose decoding failed. A null dst fails
  // with "decode must recive a ptr struct".
  template <typename T>
  [[nodiscard]] Result<void> Decode(const YAML::Node& src, T* dst) const {
    return detail::DecodeRoot(option_, src, *detail::TypeOf<T>(), dst);
  }

  const DecoderOption& Option() const { return option_; }

private:
  DecoderOption option_;
};

inline Decoder NewDecoder(DecoderOption option) { return Decoder(std::move(option)); }

}  // namespace lunvo::common::structure
