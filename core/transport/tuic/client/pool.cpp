/*
 * Routes each request to one of several clients, keeping TCP and UDP in separate lists with
 * separate mutexes. A call takes its client from getClient, which also drops idle ones, then runs
 * on it without holding a lock, since the mutexes guard only list work and never span a co_await.
 * Only the too-many-streams error sends it on to newClient and a second, final try.
 */
#include "transport/tuic/client/pool.h"

namespace lunvo::transport::tuic::client {

PoolClient::PoolClient(std::shared_ptr<const ClientOption> opt, DialFunc dial, Clock now)
    : opt_(std::move(opt)), dial_(std::move(dial)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::vector<ClientPtr> PoolClient::Clients(bool udp) const {
  std::lock_guard lk(mu_[udp]);
  return {clients_[udp].begin(), clients_[udp].end()};
}

ClientPtr PoolClient::getClient(bool udp) {
  ClientPtr choice;
  const auto now = now_();
  {
    std::lock_guard lk(mu_[udp]);
    auto& list = clients_[udp];
    for (const auto& c : list) {
      // The strict comparison lets the newest client win a tie: with counts 2 and 2 the front one
      // stays chosen.
      if (!choice || c->OpenStreams() < choice->OpenStreams()) choice = c;
    }
    for (auto it = list.begin(); it != list.end();) {
      const auto& c = *it;
      // The choice is exempt, so a lone client idle for an hour is reused rather than closed.
      if (c != choice && c->OpenStreams() == 0 && now - c->LastVisited() > kIdle) {
        c->Close();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!choice) return newClient(udp);
  choice->SetLastVisited(now);
  return choice;
}

ClientPtr PoolClient::newClient(bool udp) {
  auto c = Client::New(opt_, udp, dial_);
  c->SetLastVisited(now_());
  // Taken only after the client is built, so the lock covers just the insertion.
  std::lock_guard lk(mu_[udp]);
  clients_[udp].push_front(c);
  return c;
}

Task<Result<NetConnPtr>> PoolClient::DialContext(Context ctx, const constant::Metadata& m) {
  auto c = getClient(false);
  auto r = co_await c->DialContext(ctx, m);
  if (!r && r.error().Is(ErrTooManyOpenStreams())) {
    auto fresh = newClient(false);
    r = co_await fresh->DialContext(ctx, m);
  }
  co_return r;
}

Task<Result<NetPacketConnPtr>> PoolClient::ListenPacket(Context ctx) {
  auto c = getClient(true);
  auto r = co_await c->ListenPacket(ctx);
  if (!r && r.error().Is(ErrTooManyOpenStreams())) {
    auto fresh = newClient(true);
    r = co_await fresh->ListenPacket(ctx);
  }
  co_return r;
}

}  // namespace lunvo::transport::tuic::client
