#pragma once
// The device layer under the TUN inbound: the adapter, its routes and policy rules, the
// monitors of the machine's network and the network stacks. The inbound only passes options
// in and reacts to results; the Linux implementation is in linux_device.cpp, and tests give
// the inbound a fake of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "component/iface/iface.h"
#include "constant/tun.h"
#include "listener/tun/settings.h"
#include "listener/tun/tun_handler.h"

namespace lunvo::listener::tun {

class DefaultInterfaceMonitor;

// What the adapter, its routes and its rules are made from (defaults already applied).
struct DeviceOptions {
  std::string Name;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  uint32_t MTU = kDefaultMTU;
  // Segmentation and checksum offload both ways: large TCP segments with partial checksums go
  // into the adapter and come out of it, each packet behind a virtio-net header.
  bool GSO = false;
  bool AutoRoute = false;
  int64_t TableIndex = kDefaultTableIndex;
  int64_t RuleIndex = kDefaultRuleIndex;
  int64_t FallbackRuleIndex = kDefaultFallbackRuleIndex;
  uint32_t InputMark = kDefaultInputMark;
  uint32_t OutputMark = kDefaultOutputMark;
  std::vector<IpAddr> Loopback4;
  std::vector<IpAddr> Loopback6;
  bool StrictRoute = false;
  std::vector<Prefix> Route4, Route6;
  std::vector<Prefix> Exclude4, Exclude6;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<Range> IncludeUID, ExcludeUID;
  std::vector<Range> ExcludeSrcPort, ExcludeDstPort;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage, ExcludePackage;
  std::vector<HardwareAddr> IncludeMAC, ExcludeMAC;
  std::shared_ptr<DefaultInterfaceMonitor> Monitor;  // may be empty
  int64_t FileDescriptor = 0;
  // Queues of a multi-queue adapter (1: a single queue); the kernel spreads flows over them.
  int Queues = 1;
  bool RecvMsgX = false;
  bool SendMsgX = false;
};

// The adapter: a packet descriptor plus everything it added to the machine.
class Device {
public:
  virtual ~Device() = default;
  virtual const std::string& Name() const = 0;
  // The descriptor packets are read from and written to (one IP packet per read or write).
  virtual int Fd() const = 0;
  // Every queue's descriptor (the first is Fd()); each must be read, as the kernel spreads the
  // adapter's flows over them.
  virtual std::vector<int> QueueFds() const { return {Fd()}; }
  // True when every packet on the descriptor starts with a virtio-net header (offload on).
  virtual bool VnetHdr() const { return false; }
  // Removes the rules, routes and the adapter itself; idempotent.
  virtual Result<void> Close() = 0;
};
using DevicePtr = std::unique_ptr<Device>;

class NetworkUpdateMonitor {
public:
  virtual ~NetworkUpdateMonitor() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  // Called (on the monitor's task) after each change of links, addresses or routes.
  virtual void OnUpdate(std::function<void()> callback) = 0;
};
using NetworkUpdateMonitorPtr = std::shared_ptr<NetworkUpdateMonitor>;

class DefaultInterfaceMonitor {
public:
  virtual ~DefaultInterfaceMonitor() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  // The interface the machine's default route leaves by, when there is one.
  virtual std::optional<std::string> DefaultInterfaceName() const = 0;
};
using DefaultInterfaceMonitorPtr = std::shared_ptr<DefaultInterfaceMonitor>;

class Stack {
public:
  virtual ~Stack() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
};
using StackPtr = std::unique_ptr<Stack>;

struct StackOptions {
  constant::TUNStack Kind = constant::TUNStack::System;
  Device* Tun = nullptr;  // outlives the stack
  DeviceOptions Options;
  bool EndpointIndependentNat = false;
  std::chrono::seconds UDPTimeout{300};
  TunHandlerPtr Handler;
};

class DeviceLayer {
public:
  virtual ~DeviceLayer() = default;
  virtual Result<NetworkUpdateMonitorPtr> NewNetworkUpdateMonitor() = 0;
  // onChange runs after each change of the default interface with its name (empty: none).
  virtual Result<DefaultInterfaceMonitorPtr> NewDefaultInterfaceMonitor(
      NetworkUpdateMonitorPtr network, bool overrideAndroidVPN, std::function<void(std::string)> onChange) = 0;
  // One attempt to create and configure the adapter (blocking system calls).
  virtual Result<DevicePtr> CreateDevice(const DeviceOptions& options) = 0;
  virtual Result<StackPtr> NewStack(StackOptions options) = 0;
};
using DeviceLayerPtr = std::shared_ptr<DeviceLayer>;

// The Linux device layer: /dev/net/tun and rtnetlink.
DeviceLayerPtr LinuxDeviceLayer();

}  // namespace lunvo::listener::tun
