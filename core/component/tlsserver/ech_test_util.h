#pragma once
// Test support: ECH key pairs as a server operator makes them, their lists and their
// "ECH KEYS" PEM block.

#include <string>
#include <utility>
#include <vector>

#include "common/crypto/x25519.h"
#include "component/tls/config.h"
#include "component/tls/pem.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsserver::testutil {

// A key pair and its configuration.
struct EchKey {
  tlsclient::Bytes config;  // one ECHConfig
  tls::EncryptedClientHelloKey server_key;
};

inline EchKey NewEchKey(uint8_t config_id, std::vector<std::pair<uint16_t, uint16_t>> suites = {{1, 1}},
                        bool retry = false, std::string_view public_name = "public.example") {
  namespace x25519 = common::crypto::x25519;
  auto priv = x25519::GeneratePrivateKey();
  auto pub = x25519::PublicKey(*priv);
  tlsclient::Writer w;
  w.u16(0xfe0d);
  const size_t l = w.Open(2);
  w.u8(config_id);
  w.u16(0x0020);
  w.u16(32);
  w.raw(*pub);
  w.u16(static_cast<uint16_t>(suites.size() * 4));
  for (auto [k, a] : suites) {
    w.u16(k);
    w.u16(a);
  }
  w.u8(32);
  w.u8(static_cast<uint8_t>(public_name.size()));
  w.raw(public_name);
  w.u16(0);
  w.Close(l);
  EchKey k;
  k.config = w.take();
  k.server_key = {.Config = k.config, .PrivateKey = tlsclient::Bytes(priv->begin(), priv->end()), .SendAsRetry = retry};
  return k;
}

inline tlsclient::Bytes ListOf(const std::vector<const EchKey*>& keys) {
  tlsclient::Writer w;
  const size_t l = w.Open(2);
  for (const auto* k : keys) w.raw(k->config);
  w.Close(l);
  return w.take();
}

// The "ECH KEYS" PEM text an inbound's ech-key holds.
inline std::string KeysPem(const std::vector<const EchKey*>& keys) {
  std::string block;
  for (const auto* k : keys) {
    for (const auto* part : {&k->server_key.PrivateKey, &k->config}) {
      block.push_back(static_cast<char>(part->size() >> 8));
      block.push_back(static_cast<char>(part->size()));
      block.append(part->begin(), part->end());
    }
  }
  return tls::PemEncode("ECH KEYS", block);
}

}  // namespace lunvo::component::tlsserver::testutil
