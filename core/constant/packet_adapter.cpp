/*
 * Wraps a received UDP packet so that it also carries metadata and a session key, and forwards the
 * packet calls to it.
 */
#include "constant/packet_adapter.h"

#include <utility>

namespace lunvo::constant {
namespace {

class packetAdapter final : public PacketAdapter {
public:
  // key_ is built from packet_, because the parameter has already been moved from; this relies on
  // packet_ being declared first. packet must not be null.
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    return packet_->WriteBack(b, from);
  }
  MetadataPtr Metadata() const override { return metadata_; }
  const std::string& Key() const override { return key_; }

private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace lunvo::constant
