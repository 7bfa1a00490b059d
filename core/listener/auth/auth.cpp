/*
 * Creates the stores behind AuthStorePtr; Default and Nil each return one function-local static,
 * built thread-safely on first call and then shared.
 */
#include "listener/auth/auth.h"

namespace lunvo::listener::auth {

AuthStorePtr NewAuthStore(component::auth::AuthenticatorPtr authenticator) {
  return std::make_shared<authStore>(std::move(authenticator));
}

const AuthStorePtr& Default() {
  static const AuthStorePtr s = std::make_shared<authStore>();
  return s;
}

const AuthStorePtr& Nil() {
  static const AuthStorePtr s = std::make_shared<nilAuthStore>();
  return s;
}

}  // namespace lunvo::listener::auth
