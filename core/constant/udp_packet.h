#pragma once
// A UDP packet an inbound received, and the write-back path replies take to its client.

#include <cstddef>
#include <memory>
#include <span>

#include "common/base/addr.h"
#include "common/base/async.h"

namespace lunvo::constant {

// Sends a reply to a client. A class cannot have a member named like itself, so the interface
// is declared as PacketWriteBack and known to the engine as WriteBack.
class PacketWriteBack {
public:
  virtual ~PacketWriteBack() = default;
  // Sends b to the client so that it appears to come from `from`; gives the bytes written.
  virtual Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) = 0;
};
using WriteBack = PacketWriteBack;
using WriteBackPtr = std::shared_ptr<WriteBack>;

// A WriteBack whose target can be replaced while replies are written, so replies follow the
// path of the latest packet from the client.
class WriteBackProxy : public WriteBack {
public:
  virtual void UpdateWriteBack(WriteBackPtr target) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One received UDP packet, implemented by each inbound's packet type. It is its own write-back
// to the client that sent it.
class UDPPacket : public WriteBack {
public:
  // The payload; valid until Drop().
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the payload buffer; the dispatcher calls it once it is done with the payload.
  virtual void Drop() = 0;
  // The client's address (despite the name).
  virtual Addr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// An optional second face of a UDPPacket: the local address the packet arrived at. The inbound
// builder fills Metadata::InIP and InPort from it when present.
class UDPPacketInAddr {
public:
  virtual ~UDPPacketInAddr() = default;
  virtual Addr InAddr() const = 0;
};

}  // namespace lunvo::constant
