#pragma once
// Key-method 2: the records both ends exchange inside the TLS session, the options and
// peer-info texts of this client, and the derivation of the data-channel keys with the TLS 1.0
// pseudo-random function from both sides' random values and session ids.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "transport/openvpn/config.h"
#include "transport/openvpn/packet.h"

namespace lunvo::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> preMaster{};
  std::array<uint8_t, 32> random1{};
  std::array<uint8_t, 32> random2{};
};

struct KeySource2 {
  KeySource client;
  KeySource server;  // the server sends no pre-master secret
};

struct KeyMethod2Record {
  KeySource2 sources;
  std::string options, username, password, peerInfo;

  Bytes MarshalClient() const;
};

struct KeyMaterial {
  Bytes sendCipherKey, sendHMACKey, recvCipherKey, recvHMACKey;
};

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b);

// The error of a string cut short; a session seeing it (wrapped) waits for more TLS data.
const Error& ErrStringTruncated();
void AppendOpenVPNString(Bytes& b, std::string_view s);
struct ReadString {
  std::string text;
  size_t next = 0;
  Error err;
};
ReadString ReadOpenVPNString(std::span<const uint8_t> b, size_t off);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth);
std::string InstallScriptPeerInfo(std::string_view cipher);

// The TLS 1.0 PRF: P_MD5 over the first half of secret XOR P_SHA1 over the second half.
Bytes OpenVPNPRF(std::span<const uint8_t> secret, std::string_view label,
                 std::initializer_list<std::span<const uint8_t>> seeds, size_t length);
Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLength, const KeySource2& sources, const SessionID& local,
                                            const SessionID& remote);

}  // namespace lunvo::transport::openvpn
