// Every reader of bytes from the network or the configuration: handshake messages, cookie
// replies, transport data, AmneziaWG unwrapping and the configuration text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/config.h"
#include "transport/wireguard/noise.h"

using namespace lunvo::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process, so an input does not pay for new static keys; the first GeneratePrivate
  // call also runs sodium_init.
  static const StaticIdentity self = [] {
    StaticIdentity s;
    s.private_key = GeneratePrivate();
    s.public_key = PublicFromPrivate(s.private_key);
    return s;
  }();
  static const Key peer = PublicFromPrivate(GeneratePrivate());
  const std::span<const uint8_t> in(data, size);
  const auto now = Clock::now();

  (void)Handshake::PeekInitiator(self, in);
  Handshake responder(self, peer, Key{});
  (void)responder.ConsumeInitiation(in, {});
  Handshake initiator(self, peer, Key{});
  if (auto m = initiator.CreateInitiation(1)) {
    std::vector<uint8_t> msg(in.begin(), in.end());
    // Bytes 8..11 hold the receiver index, which must equal the 1 given to CreateInitiation, or
    // ConsumeResponse returns before its first Dh. The size test keeps this 4-byte write inside
    // the copy.
    if (msg.size() >= 12) WriteLe32(msg.data() + 8, 1);  // reach the key work
    (void)initiator.ConsumeResponse(msg, now);
  }
  CookieGenerator gen;
  gen.Init(peer);
  std::vector<uint8_t> init(kInitiationSize, 0);
  init[0] = kInitiation;
  // AddMacs records the mac1 that ConsumeReply needs; without this call a well-formed reply would
  // be refused before decryption is tried.
  gen.AddMacs(init, now);
  (void)gen.ConsumeReply(in, now);
  Keypair kp;
  (void)DecryptTransport(kp, in);

  AmneziaParams a;
  a.s1 = 3, a.s4 = 5, a.h[0] = "10-20", a.h[3] = "400";
  if (auto o = Obfuscator::Make(a)) (void)o->Unwrap(in);

  DeviceConfig cfg;
  (void)ApplyConfigText(cfg, std::string_view(reinterpret_cast<const char*>(data), size));
  // Routes are built only when the text gave a peer; the same input bytes then serve as the packet
  // to look up.
  if (!cfg.peers.empty()) {
    AllowedIps routes(cfg);
    (void)routes.Lookup(PacketDestination(in));
  }
  if (size > 0) (void)BuildSpecialPacket(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  return 0;
}
