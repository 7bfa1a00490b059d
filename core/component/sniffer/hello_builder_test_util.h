#pragma once
// Test-only builders: ClientHello messages with chosen defects, and protected QUIC client
// Initial packets around chosen frames.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "component/sniffer/quic_initial.h"

namespace lunvo::component::sniffer::testutil {

struct HelloOptions {
  std::string sni{};  // empty: no server-name extension
  size_t sessionIdLen = 0;
  bool oddCiphers = false;
  bool otherNameFirst = false;  // a name entry of another type before the host name
  int extLenDelta = 0;          // added to the extensions length field
  int sniListDelta = 0;         // added to the server-name list length field
  size_t paddingExt = 0;        // bytes of a padding extension, to make long messages
};

inline void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// One ClientHello handshake message (from its 4-byte header on).
inline std::vector<uint8_t> BuildHandshake(const HelloOptions& o) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xab);  // random
  body.push_back(static_cast<uint8_t>(o.sessionIdLen));
  body.insert(body.end(), o.sessionIdLen, 0x11);
  put16(body, o.oddCiphers ? 3 : 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  if (o.oddCiphers) body.pop_back();
  body.insert(body.end(), {0x01, 0x00});  // compression: null
  std::vector<uint8_t> ext;
  put16(ext, 0x002b);  // supported_versions, skipped by the parser
  put16(ext, 3);
  ext.insert(ext.end(), {0x02, 0x03, 0x04});
  if (!o.sni.empty()) {
    std::vector<uint8_t> list;
    if (o.otherNameFirst) {
      list.push_back(7);
      put16(list, 3);
      list.insert(list.end(), {'x', 'y', 'z'});
    }
    list.push_back(0);
    put16(list, o.sni.size());
    list.insert(list.end(), o.sni.begin(), o.sni.end());
    put16(ext, 0);
    put16(ext, list.size() + 2);
    put16(ext, static_cast<size_t>(static_cast<int>(list.size()) + o.sniListDelta));
    ext.insert(ext.end(), list.begin(), list.end());
  }
  if (o.paddingExt) {
    put16(ext, 21);
    put16(ext, o.paddingExt);
    ext.insert(ext.end(), o.paddingExt, 0);
  }
  put16(body, static_cast<size_t>(static_cast<int>(ext.size()) + o.extLenDelta));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg = {0x01, 0, 0, 0};
  msg[2] = static_cast<uint8_t>(body.size() >> 8);
  msg[3] = static_cast<uint8_t>(body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The handshake message in one TLS record.
inline std::vector<uint8_t> BuildTlsRecord(const HelloOptions& o) {
  auto msg = BuildHandshake(o);
  std::vector<uint8_t> rec = {22, 3, 1};
  put16(rec, msg.size());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

inline void putVarInt(std::vector<uint8_t>& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    put16(b, 0x4000 | v);
  } else {
    b.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
    b.push_back(static_cast<uint8_t>(v >> 16));
    put16(b, v & 0xffff);
  }
}

// A CRYPTO frame.
inline std::vector<uint8_t> CryptoFrame(uint64_t offset, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f = {0x06};
  putVarInt(f, offset);
  putVarInt(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct InitialOptions {
  uint32_t version = quic::kVersion1;
  std::vector<uint8_t> dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  std::vector<uint8_t> scid{};
  uint32_t packetNumber = 2;
  size_t pnLen = 4;
  uint8_t type = 0;            // 0 Initial, 1 0-RTT, 2 Handshake
  size_t padTo = 1162;         // the payload is padded with PADDING up to this length
};

// A protected client Initial (RFC 9001 section 5) carrying payload.
inline std::vector<uint8_t> ProtectInitial(std::vector<uint8_t> payload, const InitialOptions& o = {}) {
  if (payload.size() < o.padTo) payload.resize(o.padTo, 0);
  auto keys = quic::DeriveClientKeys(o.version, o.dcid);
  std::vector<uint8_t> h;
  h.push_back(static_cast<uint8_t>(0xc0 | (o.type << 4) | (o.pnLen - 1)));
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(o.version >> s));
  h.push_back(static_cast<uint8_t>(o.dcid.size()));
  h.insert(h.end(), o.dcid.begin(), o.dcid.end());
  h.push_back(static_cast<uint8_t>(o.scid.size()));
  h.insert(h.end(), o.scid.begin(), o.scid.end());
  if (o.type == 0) h.push_back(0);  // token length
  const size_t length = o.pnLen + payload.size() + 16;
  put16(h, 0x4000 | length);
  const size_t pnOffset = h.size();
  for (size_t i = 0; i < o.pnLen; ++i) {
    h.push_back(static_cast<uint8_t>(o.packetNumber >> (8 * (o.pnLen - 1 - i))));
  }
  std::array<uint8_t, 12> nonce = keys->iv;
  for (size_t i = 0; i < o.pnLen; ++i) nonce[12 - o.pnLen + i] ^= h[pnOffset + i];
  auto sealed = quic::AesGcmSeal(keys->key, nonce, h, payload);
  std::vector<uint8_t> packet = h;
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  std::array<uint8_t, 16> sample;
  std::copy_n(packet.begin() + static_cast<ptrdiff_t>(pnOffset + 4), 16, sample.begin());
  auto mask = quic::AesEcbBlock(keys->hp, sample);
  packet[0] ^= (*mask)[0] & 0x0f;
  for (size_t i = 0; i < o.pnLen; ++i) packet[pnOffset + i] ^= (*mask)[1 + i];
  return packet;
}

}  // namespace lunvo::component::sniffer::testutil
