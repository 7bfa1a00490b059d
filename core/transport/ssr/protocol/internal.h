#pragma once
// Pieces the protocols share, for their own files.

#include "transport/ssr/protocol/protocol.h"

namespace lunvo::transport::ssr::protocol {

ProtocolPtr newOrigin(const Base& b);
ProtocolPtr newAuthSHA1V4(const Base& b);
ProtocolPtr newAuthAES128MD5(const Base& b);
ProtocolPtr newAuthAES128SHA1(const Base& b);
ProtocolPtr newAuthChainA(const Base& b);
ProtocolPtr newAuthChainB(const Base& b);

// How many bytes of the first write the authentication packet carries.
size_t getDataLength(std::span<const uint8_t> data);
// Time, client id, connection id (12 bytes).
void putAuthData(Bytes& out, const AuthData& a);
// The 16-byte encrypted identity block.
void putEncryptedData(Bytes& out, const Bytes& userKey, std::string_view salt, const AuthData& a, uint16_t total,
                      uint16_t padding);
uint32_t unixNow();
// Kdf(standard Base64 of a, then b) cut to 16 bytes.
std::array<uint8_t, 16> base64Key(std::span<const uint8_t> a, std::span<const uint8_t> b);
std::array<uint8_t, 16> base64Key(std::span<const uint8_t> a, std::string_view b);

// A decode failure that stays: every later call gives it again.
class Sticky {
public:
  bool failed() const { return err_.has_value(); }
  const Error& error() const { return *err_; }
  std::unexpected<Error> fail(Bytes& under, std::string text) {
    under.clear();
    err_ = Error::New(std::move(text));
    return std::unexpected(*err_);
  }

private:
  std::optional<Error> err_;
};

}  // namespace lunvo::transport::ssr::protocol

namespace lunvo::transport::ssr::protocol {
// "<uid>:<key>" of "protocol-param": the uid, with the key text in rest; none without a ':' or
// with a uid that is not a decimal 32-bit number (which logs a warning).
std::optional<uint32_t> parseUserID(std::string_view protocolName, const std::string& param, std::string* rest);
// The auth_aes128 user: uid and the digest of the key text, else the proxy key and a random uid.
void InitAES128UserData(UserData& u, const Base& b, std::string_view name, Bytes (*hashDigest)(std::span<const uint8_t>));
}  // namespace lunvo::transport::ssr::protocol
