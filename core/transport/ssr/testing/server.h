#pragma once
// The server halves of the ShadowsocksR layers, for tests: each undoes what the client's layer
// does and answers in the form the client expects. Test-only: no engine library links this.

#include <memory>
#include <string>

#include "common/base/netconn.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace lunvo::transport::ssr::testing {

using tools::Bytes;

// What a server obfs saw of the client's opening (the HTTP request head, or the TLS hello).
struct ObfsSeen {
  std::string head;
};

// The server side of an obfs over an accepted connection; nullptr for an unknown name.
NetConnPtr ServerObfs(const std::string& name, const obfs::Base& base, NetConnPtr&& conn,
                      std::shared_ptr<ObfsSeen> seen = nullptr);

// The server side of a protocol: decodes the client's packets and encodes the server's.
class ServerCoder {
public:
  virtual ~ServerCoder() = default;
  virtual Result<void> DecodeClient(Bytes& decoded, Bytes& under) = 0;
  virtual void EncodeServer(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual Result<Bytes> DecodeClientPacket(std::span<const uint8_t> pkt) = 0;
  virtual void EncodeServerPacket(Bytes& out, std::span<const uint8_t> data) = 0;
};

// key: the proxy key; overhead: the client's total (obfs + protocol); param: "protocol-param";
// iv: the client's stream-cipher IV (empty for "none").
std::unique_ptr<ServerCoder> NewServerCoder(const std::string& name, const Bytes& key, int overhead,
                                            const std::string& param, const Bytes& iv);

// A stream that replays prefix before reading on from inner.
NetConnPtr PrefixConn(NetConnPtr&& inner, Bytes prefix);

// A stream whose reads and writes go through a server coder.
NetConnPtr ServerProtocolConn(NetConnPtr&& inner, std::unique_ptr<ServerCoder> coder);

}  // namespace lunvo::transport::ssr::testing
