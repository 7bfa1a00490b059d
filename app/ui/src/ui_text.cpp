#include "ui_text.h"

#include <QLocale>

#include "controller/controller_services.h"

namespace lunvo::app::ui {

namespace {
class KeyText final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int revision READ revision NOTIFY changed)
public:
  int revision() const { return 0; }
  Q_INVOKABLE QString text(const QString& key) const { return QString::fromStdString(englishText(key.toStdString())); }
Q_SIGNALS:
  void changed();
};
}  // namespace

struct UiText::Impl {
  KeyText object;
  QString locale = "en";
};

UiText::UiText() : m_impl(new Impl) {}
UiText::~UiText() { delete m_impl; }

void UiText::load(const QString& forced, const std::optional<other::Locale>&) {
  if (!forced.isEmpty()) { m_impl->locale = forced; }
}

std::string UiText::text(std::string_view key) const { return englishText(key); }
QObject* UiText::qmlObject() { return &m_impl->object; }
QString UiText::locale() const { return m_impl->locale; }

}  // namespace lunvo::app::ui

#include "ui_text.moc"
