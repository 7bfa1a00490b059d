#include "component/nat/nat.h"

#include "common/base/atomic_shared_ptr.h"

namespace lunvo::component::nat {

namespace {

class writeBackProxy final : public constant::WriteBackProxy {
public:
  explicit writeBackProxy(constant::WriteBackPtr target) : wb_(std::move(target)) {}

  // A reply being written while the target is replaced completes on the target it loaded.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    auto target = wb_.load();
    co_return co_await target->WriteBack(b, from);
  }
  void UpdateWriteBack(constant::WriteBackPtr target) override { wb_.store(std::move(target)); }

private:
  AtomicSharedPtr<constant::WriteBack> wb_;
};

}  // namespace

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) {
  auto [e, loaded] = m_.LoadOrStoreFn(std::string(key), [&] { return std::make_shared<Entry>(maker()); });
  return {e->PacketSender, loaded};
}

void Table::Delete(std::string_view key) { m_.LoadAndDelete(std::string(key)); }

std::shared_ptr<Table::Entry> Table::entry(std::string_view key) const {
  auto [e, ok] = m_.Load(std::string(key));
  return ok ? e : nullptr;
}

bool Table::AddForLocalConn(std::string_view key, std::string_view name, std::shared_ptr<NetPacketConn> conn) {
  auto e = entry(key);
  if (!e) return false;
  return !e->LocalUDPConnMap.LoadOrStore(std::string(name), std::move(conn)).second;
}

std::shared_ptr<NetPacketConn> Table::GetForLocalConn(std::string_view key, std::string_view name) {
  auto e = entry(key);
  if (!e) return nullptr;
  return e->LocalUDPConnMap.Load(std::string(name)).first;
}

void Table::DeleteForLocalConn(std::string_view key, std::string_view name) {
  if (auto e = entry(key)) e->LocalUDPConnMap.Delete(std::string(name));
}

void Table::RangeForLocalConn(
    std::string_view key,
    const std::function<bool(const std::string& name, const std::shared_ptr<NetPacketConn>& conn)>& f) {
  auto e = entry(key);
  if (!e) return;
  e->LocalUDPConnMap.Range(f);
}

std::pair<std::shared_ptr<constant::LocalConnLock>, bool> Table::GetOrCreateLockForLocalConn(
    std::string_view key, std::string_view name) {
  auto e = entry(key);
  if (!e) return {nullptr, false};
  return e->LocalLockMap.LoadOrStoreFn(std::string(name), [] { return std::make_shared<constant::LocalConnLock>(); });
}

void Table::DeleteLockForLocalConn(std::string_view key, std::string_view name) {
  if (auto e = entry(key)) e->LocalLockMap.Delete(std::string(name));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr target) {
  return std::make_shared<writeBackProxy>(std::move(target));
}

}  // namespace lunvo::component::nat
