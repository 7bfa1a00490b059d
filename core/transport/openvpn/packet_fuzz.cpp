// libFuzzer target: every reader of the OpenVPN client that sees the server's bytes (scripts/fuzz.sh).
// The input is taken as
// - a control packet body of each opcode (the ack array, its remote session, the message id);
// - a tls-crypt packet as received, and as the body a server wraps with the shared key, so the
//   body parse runs behind a successful unwrap too; a body that parses is encoded again and must
//   give back the same bytes;
// - a data packet for the channel of each cipher under fixed keys, and an IP packet the server
//   seals and the client must open unchanged, once, and refuse when one byte is changed;
// - a TCP stream cut into frames, fed in pieces the input's own bytes size, which must give the
//   frames the stream gives fed whole;
// - the key-method 2 record, the control messages and the push reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "transport/openvpn/control.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/framing.h"
#include "transport/openvpn/keymethod.h"
#include "transport/openvpn/messages.h"
#include "transport/openvpn/push.h"

using namespace lunvo::transport::openvpn;

namespace {

using In = std::span<const uint8_t>;

Bytes staticKey() {
  Bytes k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 3);
  return k;
}

KeyMaterial keys(size_t keyLen, bool server) {
  KeyMaterial k;
  for (size_t i = 0; i < keyLen; ++i) {
    k.sendCipherKey.push_back(uint8_t(i + 1));
    k.recvCipherKey.push_back(uint8_t(i + 101));
  }
  for (size_t i = 0; i < 64; ++i) {
    k.sendHMACKey.push_back(uint8_t(i + 11));
    k.recvHMACKey.push_back(uint8_t(i + 151));
  }
  if (server) {
    std::swap(k.sendCipherKey, k.recvCipherKey);
    std::swap(k.sendHMACKey, k.recvHMACKey);
  }
  return k;
}

void controlPackets(In in) {
  static const TLSCrypt client = *TLSCrypt::New(staticKey(), true);
  static const TLSCrypt server = *TLSCrypt::New(staticKey(), false);
  for (Opcode op : {Opcode::ControlV1, Opcode::AckV1, Opcode::ControlHardResetServerV2}) {
    ControlPacket p;
    (void)DecodeControlPlain(op, in, p);
  }
  (void)DecodeControlPacket(&client, in);
  if (in.size() < kControlHeaderSize) return;
  // The header as the input gives it, the rest as the protected body.
  auto wrapped = server.Wrap(in.first(kControlHeaderSize), 1, 2, in.subspan(kControlHeaderSize));
  if (!wrapped) std::abort();
  auto d = DecodeControlPacket(&client, *wrapped);
  if (!d) return;
  if (d->packetID != 1 || d->time != 2 || !IsControl(d->packet.op)) std::abort();
  auto again = d->packet.EncodePlain();
  const In body = in.subspan(kControlHeaderSize);
  if (!again || !std::equal(again->begin(), again->end(), body.begin(), body.end())) std::abort();
}

void dataPackets(In in) {
  struct Pair {
    std::unique_ptr<DataChannel> client, server;
  };
  auto make = [](std::string_view cipher, uint32_t peerID) {
    const KeyMaterial c = keys(32, false), s = keys(32, true);
    return Pair{std::move(*DataChannel::New(&c, cipher, peerID)), std::move(*DataChannel::New(&s, cipher, peerID))};
  };
  static Pair pairs[2] = {make(kCipherAES256GCM, 1), make(kCipherChaCha20Poly1305, kNoPeerID)};
  for (auto& p : pairs) {
    (void)p.client->Decrypt(in);
    if (in.empty()) continue;
    auto sealed = p.server->Encrypt(in);
    if (!sealed) continue;
    Bytes changed = *sealed;
    changed[in[0] % changed.size()] ^= uint8_t(1 + in.back() % 255);
    if (p.client->Decrypt(changed)) std::abort();
    auto opened = p.client->Decrypt(*sealed);
    if (!opened || *opened != Bytes(in.begin(), in.end())) std::abort();
    if (p.client->Decrypt(*sealed)) std::abort();  // a replay
  }
}

void tcpFrames(In in) {
  TCPFrameReader whole;
  const bool wholeFailed = bool(whole.Feed(in));
  std::vector<Bytes> want;
  while (auto f = whole.Next()) want.push_back(std::move(*f));

  TCPFrameReader pieces;
  bool failed = false;
  std::vector<Bytes> got;
  size_t off = 0, k = 0;
  while (off < in.size() && !failed) {
    const size_t n = std::min(in.size() - off, size_t(1 + in[k++ % in.size()] % 64));
    failed = bool(pieces.Feed(in.subspan(off, n)));
    off += n;
    while (auto f = pieces.Next()) got.push_back(std::move(*f));
  }
  if (failed != wholeFailed) std::abort();
  if (!failed && got != want) std::abort();
  for (const auto& f : want) {
    auto e = EncodeTCPFrame(f);
    if (!e || e->size() != f.size() + 2) std::abort();
  }
}

void texts(In in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  (void)ParseServerKeyMethod2Record(in);
  for (size_t off = 0; off < in.size();) {
    auto s = ReadOpenVPNString(in, off);
    if (s.err || s.next <= off) break;
    off = s.next;
  }
  ControlMessageReader r;
  r.Feed(in);
  for (int i = 0; i < 64; ++i) {
    auto m = r.Next();
    if (!m) break;
    (void)OnPushWaitMessage(*m);
  }
  (void)SplitPushOptions(text);
  (void)ParsePushReply(text);
  const auto space = text.find(' ');
  if (space != std::string_view::npos) {
    (void)ParseIPv4Ifconfig(text.substr(0, space), text.substr(space + 1), true);
    (void)ParseIPv4Ifconfig(text.substr(0, space), text.substr(space + 1), false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const In in(data, size);
  controlPackets(in);
  dataPackets(in);
  tcpFrames(in);
  texts(in);
  return 0;
}
