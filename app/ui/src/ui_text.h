#pragma once
// The message catalogue as the shell uses it: loaded for the configured locale (or the one a
// test forces), read by key from C++ and, as `Tr`, from the views.
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

#include "common/other.h"

namespace lunvo::app::ui {

class UiText {
public:
  UiText();
  ~UiText();
  // forced: a locale name that wins over the setting (empty: none).
  void load(const QString& forced, const std::optional<other::Locale>& configured);
  std::string text(std::string_view key) const;
  QObject* qmlObject();
  QString locale() const;

private:
  struct Impl;
  Impl* m_impl;
};

}  // namespace lunvo::app::ui
