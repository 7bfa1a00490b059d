#pragma once
// The user check of the inbound listeners: an in-memory table of users and passwords, or a
// check that lets everyone in. Authenticators are immutable once made.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lunvo::component::auth {

class Authenticator {
public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string User;
  std::string Pass;
};

class inMemoryAuthenticator final : public Authenticator {
public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users);
  // The user names in the order given (a user given twice is listed twice).
  std::vector<std::string> Users() const override { return usernames_; }
  // True exactly when the user exists and the passwords have the same length and bytes. The
  // bytes are compared in constant time, so the time taken tells nothing about the password.
  bool Verify(std::string_view user, std::string_view pass) const override;

private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

class alwaysValid final : public Authenticator {
public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

// The check that accepts everyone.
const AuthenticatorPtr& AlwaysValid();

// None (no user check) for an empty list; otherwise the in-memory table, in which a user given
// twice keeps the later password.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace lunvo::component::auth
