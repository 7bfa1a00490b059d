#pragma once
// Inbounds as the control plane manages them: a configured listener, its option record, and a
// protocol listener bound to several addresses.

#include <memory>
#include <string>
#include <vector>

#include "common/base/addr.h"
#include "common/base/error.h"
#include "constant/tunnel.h"

namespace lunvo::constant {

// An inbound's option record.
class InboundConfig {
public:
  virtual ~InboundConfig() = default;
  // Used on reload to keep a listener whose options did not change.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// One configured inbound.
class InboundListener {
public:
  virtual ~InboundListener() = default;
  // The address it listens on.
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands traffic to tunnel, which must outlive the listener.
  virtual Result<void> Listen(Tunnel& tunnel) = 0;
  virtual std::string Name() const = 0;
  // The address as configured.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class MultiAddrListener {
public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<Addr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

}  // namespace lunvo::constant
