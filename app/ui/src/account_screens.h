#pragma once
// The account pages' objects as the views create them: each takes the running application's
// account side from screenContext() when it is made. Without one (a view test) the pages
// answer every request with "账户服务未就绪".
#include <QtQml/qqmlregistration.h>

#include "views/account_pages.h"
#include "views/subscription_import.h"

namespace lunvo::app::ui {

// What the pages use, filled by the shell.
views::AccountDeps accountDeps();
// What the subscription imports (the home page's and the dashboard's) use.
views::SubscriptionImport::Deps subscriptionImportDeps();

class LoginScreen : public views::LoginModel {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit LoginScreen(QObject* parent = nullptr) : views::LoginModel(accountDeps(), parent) {}
};

class RegisterScreen : public views::RegisterModel {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit RegisterScreen(QObject* parent = nullptr) : views::RegisterModel(accountDeps(), parent) {}
};

class ResetPasswordScreen : public views::ResetPasswordModel {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit ResetPasswordScreen(QObject* parent = nullptr) : views::ResetPasswordModel(accountDeps(), parent) {}
};

class ChangePasswordScreen : public views::ChangePasswordModel {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit ChangePasswordScreen(QObject* parent = nullptr) : views::ChangePasswordModel(accountDeps(), parent) {}
};

class TrafficDetailScreen : public views::TrafficDetailModel {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit TrafficDetailScreen(QObject* parent = nullptr) : views::TrafficDetailModel(accountDeps(), parent) {}
};

class ProfileScreen : public views::ProfileModel {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit ProfileScreen(QObject* parent = nullptr) : views::ProfileModel(accountDeps(), parent) {}
};

// The home page's subscription import over the controller.
class SubscriptionImportScreen : public views::SubscriptionImport {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit SubscriptionImportScreen(QObject* parent = nullptr);
};

}  // namespace lunvo::app::ui
