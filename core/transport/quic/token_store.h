#pragma once
// What a client keeps of the address-validation tokens servers hand out in NEW_TOKEN frames, so
// that its next Initial to the same server can skip the Retry round trip. Thread-safe.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lunvo::transport::quic {

class TokenStore {
public:
  // Keeps tokens for at most maxOrigins server origins (the least recently used one goes first)
  // and at most maxTokensPerOrigin tokens for each (the oldest goes first). A bound of 0 counts
  // as 1.
  TokenStore(size_t maxOrigins, size_t maxTokensPerOrigin);

  // Remembers a token of the origin as its newest.
  void Put(const std::string& origin, std::string token);
  // Takes the newest token of the origin out: a token is spent on one connection attempt.
  std::optional<std::string> Pop(const std::string& origin);

  size_t Origins() const;
  size_t Tokens(const std::string& origin) const;

private:
  struct Entry {
    std::string origin;
    std::list<std::string> tokens;  // newest first
  };
  void touch(std::list<Entry>::iterator it);

  const size_t maxOrigins_;
  const size_t maxTokens_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byOrigin_;
};
using TokenStorePtr = std::shared_ptr<TokenStore>;

}  // namespace lunvo::transport::quic
