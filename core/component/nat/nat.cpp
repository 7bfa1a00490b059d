/*
 * Keeps packet sessions by key and limits how many are listed, in total and per client.
 * GetOrCreate finds or makes a session; a new one is listed under mu_, and when a limit is
 * exceeded the least recently used sessions are unlisted and their senders closed. Reusing a
 * session only stamps its slot without taking mu_, so the list order is corrected when a session
 * to evict is sought. An evicted entry stays in the map until Delete removes it.
 */
#include "component/nat/nat.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/base/atomic_shared_ptr.h"

namespace lunvo::component::nat {

namespace {

int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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

// A descriptor limit below kDescriptorShare divides to 0 and is raised to 1, so total is never
// zero.
SessionLimits SessionLimitsFor(uint64_t softDescriptorLimit) {
  SessionLimits l;
  l.total = size_t(std::clamp<uint64_t>(softDescriptorLimit / kDescriptorShare, 1, kMaxSessions));
  l.perClient = std::min(kSessionsPerClient, l.total);
  return l;
}

SessionLimits DefaultSessionLimits() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SessionLimits{};
  return SessionLimitsFor(r.rlim_cur);
}

// Names the client a session counts against; an empty key exempts it from the per-client limit.
// IPv6 sources are grouped by /64, so 2001:db8::1 and 2001:db8::2 count as one client.
std::string ClientKey(const constant::Metadata& m) {
  if (m.Type == constant::Type::Tun || m.Type == constant::Type::Inner) return {};
  if (!m.InUser.empty()) return "user " + m.InName + " " + m.InUser;
  if (!m.SrcIP.IsValid()) return {};
  const IpAddr ip = m.SrcIP.Unmap();
  if (ip.Is6()) return Prefix(ip, 64).Masked().String();
  return ip.String();
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) {
  return GetOrCreate(key, [] { return std::string(); }, maker);
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    std::string_view key, const std::function<std::string()>& client,
    const std::function<constant::PacketSenderPtr()>& maker) {
  auto [e, loaded] = m_.LoadOrStoreFn(std::string(key), [&] {
    auto made = std::make_shared<Entry>(maker());
    made->slot = std::make_shared<Slot>();
    made->slot->client = client();
    made->slot->sender = made->PacketSender;
    return made;
  });
  if (loaded) {
    e->slot->lastUsed.store(now(), std::memory_order_relaxed);
    return {e->PacketSender, true};
  }
  // Filled under mu_ and closed after its release: Delete takes mu_ too, so a Close that reached
  // it on this thread would deadlock.
  std::vector<constant::PacketSenderPtr> evicted;
  {
    std::lock_guard lk(mu_);
    if (!limitsSet_) {
      limits_ = DefaultSessionLimits();
      limitsSet_ = true;
    }
    const auto& s = e->slot;
    const int64_t at = now();
    s->lastUsed.store(at, std::memory_order_relaxed);
    s->listed = true;
    s->inAll = all_.insert(all_.end(), s);
    if (!s->client.empty()) {
      auto& mine = clients_[s->client];
      s->inClient = mine.insert(mine.end(), s);
    }
    place(s, at);
    auto evict = [&](const std::shared_ptr<Slot>& v) {
      if (v->sender) evicted.push_back(std::move(v->sender));
      unlist(*v);
    };
    if (!s->client.empty()) {
      // A limit of 0 counts as 1. At least one slot then stays in mine; emptying it would make
      // unlist erase the map node this reference points to.
      auto& mine = clients_[s->client];
      while (mine.size() > std::max<size_t>(limits_.perClient, 1)) evict(leastRecent(mine));
    }
    while (all_.size() > std::max<size_t>(limits_.total, 1)) evict(leastRecent(all_));
  }
  // Closing a sender ends its session's relay, which closes the outbound socket and then
  // removes the entry; until then the evicted entry's datagrams are dropped.
  for (auto& v : evicted) v->Close();
  return {e->PacketSender, false};
}

// The slot must already be in its lists, with mu_ held. With stamps 10, 20, 30, placing the first
// at 25 moves it to the back and then before 30, giving 20, 25, 30. Splicing keeps the stored
// iterators valid.
void Table::place(const std::shared_ptr<Slot>& s, int64_t at) {
  s->listedAt = at;
  // To the back, then down past every slot listed after it: the lists stay ordered by listedAt.
  auto settle = [at](SlotList& l, SlotList::iterator it) {
    l.splice(l.end(), l, it);
    auto before = it;
    while (before != l.begin() && (*std::prev(before))->listedAt > at) --before;
    if (before != it) l.splice(before, l, it);
  };
  settle(all_, s->inAll);
  if (!s->client.empty()) settle(clients_[s->client], s->inClient);
}

// Needs a non-empty list and mu_. A front not used since its listedAt is the answer; otherwise it
// is placed at its last use and the new front is tried. With A listed at 10 but used at 40, and B
// listed and used at 20, A moves behind B and B is returned.
std::shared_ptr<Table::Slot> Table::leastRecent(SlotList& l) {
  // Each slot is placed again at most once per look, so a slot whose stamp keeps moving on
  // during the look cannot keep it going.
  for (size_t left = l.size(); left > 0; --left) {
    auto f = l.front();
    const int64_t used = f->lastUsed.load(std::memory_order_relaxed);
    if (used <= f->listedAt) return f;
    place(f, used);
  }
  return l.front();
}

// After an eviction the later Delete finds listed false and changes nothing. The caller must hold
// mu_ and a reference to the slot, because erasing the nodes drops those of the lists.
void Table::unlist(Slot& s) {
  if (!s.listed) return;
  s.listed = false;
  all_.erase(s.inAll);
  if (!s.client.empty()) {
    auto it = clients_.find(s.client);
    it->second.erase(s.inClient);
    if (it->second.empty()) clients_.erase(it);
  }
  s.sender.reset();
}

void Table::Delete(std::string_view key) {
  auto [e, ok] = m_.LoadAndDelete(std::string(key));
  if (!ok || !e) return;
  std::lock_guard lk(mu_);
  unlist(*e->slot);
}

// Evicts nothing itself: sessions over a lowered limit stay until a new session is created.
void Table::SetLimits(SessionLimits limits) {
  std::lock_guard lk(mu_);
  limits_ = limits;
  limitsSet_ = true;
}

SessionLimits Table::Limits() {
  std::lock_guard lk(mu_);
  if (!limitsSet_) {
    limits_ = DefaultSessionLimits();
    limitsSet_ = true;
  }
  return limits_;
}

// Counts listed sessions, so an evicted one is gone from here while Has may still report its key.
size_t Table::Sessions() const {
  std::lock_guard lk(mu_);
  return all_.size();
}

size_t Table::SessionsOf(std::string_view client) const {
  std::lock_guard lk(mu_);
  auto it = clients_.find(std::string(client));
  return it == clients_.end() ? 0 : it->second.size();
}

bool Table::Has(std::string_view key) const { return entry(key) != nullptr; }

std::shared_ptr<Table::Entry> Table::entry(std::string_view key) const {
  auto [e, ok] = m_.Load(std::string(key));
  return ok ? e : nullptr;
}

// True only when the session exists and the name was free; a connection already stored under it is
// kept.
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

// The flag is true when the lock already existed. Without a session it is false as well, so only
// the null pointer tells that case from a newly made lock.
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
