#pragma once
// Where a local listener takes the user check for each new connection from: the process-wide
// default store (the top-level user list, replaced on every configuration apply), the nil store
// (never a check) and stores of their own for entries with users.

#include <memory>

#include "common/base/atomic_shared_ptr.h"
#include "component/auth/auth.h"

namespace lunvo::listener::auth {

class AuthStore {
public:
  virtual ~AuthStore() = default;
  // The current check, or null: no authentication is asked for.
  virtual component::auth::AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(component::auth::AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// Holds the given check (null allowed); replacing it is atomic for readers.
class authStore final : public AuthStore {
public:
  explicit authStore(component::auth::AuthenticatorPtr a = nullptr) { a_.store(std::move(a)); }
  component::auth::AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(component::auth::AuthenticatorPtr a) override { a_.store(std::move(a)); }

private:
  AtomicSharedPtr<const component::auth::Authenticator> a_;
};

class nilAuthStore final : public AuthStore {
public:
  component::auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(component::auth::AuthenticatorPtr) override {}
};

AuthStorePtr NewAuthStore(component::auth::AuthenticatorPtr authenticator);
// The process-wide stores.
const AuthStorePtr& Default();
const AuthStorePtr& Nil();

}  // namespace lunvo::listener::auth
