// The client's store of address-validation tokens: a list of origins in order of use, each
// with its tokens newest first.

#include "transport/quic/token_store.h"

#include <algorithm>

namespace lunvo::transport::quic {

// The minimum of 1 matters to Pop: with a token bound of 0, Put would leave an origin with an
// empty list, and front() on that list is undefined.
TokenStore::TokenStore(size_t maxOrigins, size_t maxTokensPerOrigin)
    : maxOrigins_(std::max<size_t>(maxOrigins, 1)), maxTokens_(std::max<size_t>(maxTokensPerOrigin, 1)) {}

// Splicing relinks the node in place, so the iterators kept in byOrigin_ stay valid. The caller
// must already hold mu_.
void TokenStore::touch(std::list<Entry>::iterator it) { lru_.splice(lru_.begin(), lru_, it); }

void TokenStore::Put(const std::string& origin, std::string token) {
  std::lock_guard lk(mu_);
  auto found = byOrigin_.find(origin);
  if (found == byOrigin_.end()) {
    if (lru_.size() >= maxOrigins_) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      byOrigin_.erase(lru_.back().origin);
      lru_.pop_back();
    }
    lru_.push_front(Entry{origin, {}});
    found = byOrigin_.emplace(origin, lru_.begin()).first;
  } else {
    touch(found->second);
  }
  auto& tokens = found->second->tokens;
  tokens.push_front(std::move(token));
  while (tokens.size() > maxTokens_) tokens.pop_back();
}

std::optional<std::string> TokenStore::Pop(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto found = byOrigin_.find(origin);
  if (found == byOrigin_.end()) return std::nullopt;
  auto it = found->second;
  // A listed origin has at least one token, since Put adds one under the same lock and the branch
  // below removes an emptied origin.
  std::string token = std::move(it->tokens.front());
  it->tokens.pop_front();
  if (it->tokens.empty()) {
    lru_.erase(it);
    byOrigin_.erase(found);
  } else {
    touch(it);
  }
  return token;
}

size_t TokenStore::Origins() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

size_t TokenStore::Tokens(const std::string& origin) const {
  std::lock_guard lk(mu_);
  auto found = byOrigin_.find(origin);
  return found == byOrigin_.end() ? 0 : found->second->tokens.size();
}

}  // namespace lunvo::transport::quic
