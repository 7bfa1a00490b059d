/*
 * Turns a list of users into a password table at construction, which later checks only read, so
 * one shared instance can answer them without a lock.
 */
#include "component/auth/auth.h"

#include <openssl/crypto.h>

namespace lunvo::component::auth {

inMemoryAuthenticator::inMemoryAuthenticator(const std::vector<AuthUser>& users) {
  usernames_.reserve(users.size());
  for (const auto& u : users) {
    storage_.insert_or_assign(u.User, u.Pass);
    usernames_.push_back(u.User);
  }
}

bool inMemoryAuthenticator::Verify(std::string_view user, std::string_view pass) const {
  auto it = storage_.find(std::string(user));
  if (it == storage_.end()) return false;
  const std::string& stored = it->second;
  // Lengths are not secret; only the bytes are compared without an early exit.
  if (stored.size() != pass.size()) return false;
  // CRYPTO_memcmp reads pass.size() bytes from both buffers, so the length test has to come first;
  // two empty passwords compare zero bytes and match.
  return CRYPTO_memcmp(stored.data(), pass.data(), pass.size()) == 0;
}

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr always = std::make_shared<alwaysValid>();
  return always;
}

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

}  // namespace lunvo::component::auth
