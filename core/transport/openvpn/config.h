#pragma once
// The OpenVPN client's settings: the supported subset (dev tun, UDP or TCP, tls-crypt always
// on, an AEAD data cipher, SHA256), its normalisation and checks, and the inline static key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::openvpn {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kCipherAES128GCM = "AES-128-GCM";
inline constexpr std::string_view kCipherAES256GCM = "AES-256-GCM";
inline constexpr std::string_view kCipherChaCha20Poly1305 = "CHACHA20-POLY1305";
inline constexpr size_t kStaticKeySize = 256;

struct ClientConfig {
  std::string RemoteHost;  // host name or IP address; an IPv6 address may come bracketed
  uint16_t RemotePort = 0;
  std::string Proto;   // "udp" or "tcp" after Prepare
  std::string Dev;     // "tun" after Prepare
  std::string Cipher;  // one of the supported data ciphers after Prepare
  std::string Auth;    // "SHA256" after Prepare
  std::string CA;      // inline PEM blocks
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;  // inline static key text
  std::string Username;
  std::string Password;
  Bytes TLSCryptKey;  // the decoded static key; set by Prepare

  // Bytes of the data-channel cipher key.
  size_t DataCipherKeyLength() const { return Cipher == kCipherAES128GCM ? 16 : 32; }
  // "host:port", an IPv6 host in brackets (once, also when the caller already bracketed it).
  std::string RemoteAddress() const;
};

// Normalises in place and checks; cfg may be null.
Error Prepare(ClientConfig* cfg);
Error ValidateInstallScriptSubset(const ClientConfig* cfg);
Result<Bytes> DecodeStaticKey(std::string_view text);
std::string NormalizeProto(std::string_view proto);

// The value in double quotes with backslash escapes, as error texts show user values.
std::string QuoteText(std::string_view s);

}  // namespace lunvo::transport::openvpn
