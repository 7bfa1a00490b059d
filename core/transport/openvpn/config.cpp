/*
 * Turns user-supplied OpenVPN settings into a checked configuration, or into an error text that
 * quotes the refused value. Prepare is the entry point: it normalises the fields in place, has
 * ValidateInstallScriptSubset check them, and decodes the tls-crypt key last. The validation
 * compares exact spellings, so it relies on the normalisation having run. RemoteAddress works on
 * the host on its own and can be called without Prepare.
 */
#include "transport/openvpn/config.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "common/base/strings.h"

namespace lunvo::transport::openvpn {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// True when a PEM decoder finds at least one block anywhere in the text.
bool HasPEMBlock(std::string_view text) {
  // The BIO reads straight from text without a copy, so text has to outlive it, as it does within
  // this function.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The block's label is not compared, so a certificate and a key both count. On failure the three
  // pointers stay null, which OPENSSL_free accepts.
  const bool ok = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return ok;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20; they pass
  // through unchanged and UTF-8 text stays readable. The byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += char(c);
    }
  }
  return out + "\"";
}

// Blank input means udp, even if it is only white space. An unknown name such as "udp6" comes back
// trimmed and in lower case, for the validation to refuse by name.
std::string NormalizeProto(std::string_view proto) {
  std::string p = AsciiLower(Trim(proto));
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  return p;
}

// Reports the first problem found, so the order of the checks decides which text the user sees.
// Nothing is changed here: a Dev of "TUN" is refused unless Prepare has lowered it before.
Error ValidateInstallScriptSubset(const ClientConfig* cfg) {
  if (!cfg) return Error::New("nil openvpn client config");
  if (cfg->RemoteHost.empty() || cfg->RemotePort == 0)
    return Error::New("openvpn config requires remote host and port");
  if (cfg->Dev != "tun")
    return Error::New(fmt::format("unsupported openvpn dev {}: only dev tun is supported", QuoteText(cfg->Dev)));
  if (cfg->Proto != "udp" && cfg->Proto != "tcp")
    return Error::New(
        fmt::format("unsupported openvpn proto {}: only udp and tcp are supported", QuoteText(cfg->Proto)));
  if (cfg->Cipher != kCipherAES128GCM && cfg->Cipher != kCipherAES256GCM && cfg->Cipher != kCipherChaCha20Poly1305)
    return Error::New(fmt::format("unsupported openvpn cipher {}: only {}, {} and {} are supported",
                                  QuoteText(cfg->Cipher), kCipherAES128GCM, kCipherAES256GCM,
                                  kCipherChaCha20Poly1305));
  if (cfg->Auth != "SHA256")
    return Error::New(fmt::format("unsupported openvpn auth {}: only {} is supported", QuoteText(cfg->Auth), "SHA256"));
  if (Trim(cfg->CA).empty()) return Error::New("openvpn config requires inline <ca> block");
  if (Trim(cfg->TLSCrypt).empty()) return Error::New("openvpn config requires inline <tls-crypt> block");
  if (!HasPEMBlock(cfg->CA)) return Error::New("inline <ca> block is not PEM");
  // White space counts as not set. Certificate and key go together; with neither of them a user
  // name is required, and the password is not checked.
  const bool hasCert = !Trim(cfg->Cert).empty();
  const bool hasKey = !Trim(cfg->Key).empty();
  if (hasCert != hasKey) return Error::New("openvpn cert and key must both be set when using client certificate auth");
  if (hasCert) {
    if (!HasPEMBlock(cfg->Cert)) return Error::New("inline <cert> block is not PEM");
    if (!HasPEMBlock(cfg->Key)) return Error::New("inline <key> block is not PEM");
  } else if (Trim(cfg->Username).empty()) {
    return Error::New("openvpn requires either cert+key or username (auth-user-pass)");
  }
  return {};
}

Error Prepare(ClientConfig* cfg) {
  if (!cfg) return Error::New("nil openvpn client config");
  cfg->RemoteHost = std::string(Trim(cfg->RemoteHost));
  cfg->Proto = NormalizeProto(cfg->Proto);
  // Defaults apply to an empty value only: white space alone stays and is refused below.
  if (cfg->Dev.empty()) cfg->Dev = "tun";
  // A Dev of two spaces skips the default above, is trimmed to "" here and then fails the "tun"
  // check.
  cfg->Dev = AsciiLower(Trim(cfg->Dev));
  if (cfg->Cipher.empty()) cfg->Cipher = std::string(kCipherAES128GCM);
  cfg->Cipher = AsciiUpper(Trim(cfg->Cipher));
  if (cfg->Auth.empty()) cfg->Auth = "SHA256";
  cfg->Auth = AsciiUpper(Trim(cfg->Auth));
  // Has to follow the normalisation. On an error the fields keep their normalised values and
  // TLSCryptKey is left as it was.
  if (auto err = ValidateInstallScriptSubset(cfg)) return err;
  auto key = DecodeStaticKey(cfg->TLSCrypt);
  if (!key) return Errorf("parse tls-crypt key: %w", key.error());
  cfg->TLSCryptKey = std::move(*key);
  return {};
}

// Joins the hex digits of all lines that are neither blank, comments nor markers, then decodes
// them as one string. A byte may therefore be split across two lines, and the markers are
// optional.
Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t start = 0;
  // The <= lets the loop take the empty rest after a final line feed; start then becomes size + 1
  // and ends it.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also removes the carriage return of a CRLF line end.
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("-----BEGIN OpenVPN Static key") || line.starts_with("-----END OpenVPN Static key")) continue;
    hex += line;
  }
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    const int d = HexDigit(hex[i]);
    if (d < 0) return Failf("encoding/hex: invalid byte: U+{:04X} {}", unsigned(uint8_t(hex[i])), QuoteText(std::string_view(&hex[i], 1)));
    // The first digit of a pair moves up when the second arrives: "4f" gives 0x04, then 0x4f.
    out[i / 2] = uint8_t(out[i / 2] << 4 | d);
  }
  if (out.size() != kStaticKeySize)
    return Failf("invalid static key length {}, expected {} bytes", out.size(), kStaticKeySize);
  return out;
}

std::string ClientConfig::RemoteAddress() const {
  std::string_view host = RemoteHost;
  // A host the caller already bracketed keeps its one pair of brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A colon marks an IPv6 address, whose own colons would otherwise run into the port: 2001:db8::1
  // with port 1194 gives [2001:db8::1]:1194.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, RemotePort);
  return fmt::format("{}:{}", host, RemotePort);
}

}  // namespace lunvo::transport::openvpn
