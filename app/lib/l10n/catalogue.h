#pragma once
// The catalogue as QML sees it: Tr.text("key") for every visible text. `revision` changes with
// every setLocale, so a binding that reads it (text: Tr.revision, Tr.text("about")) follows a
// change of language.
#include <QObject>
#include <QString>
#include <QStringList>

namespace lunvo::app::l10n {

class Catalogue : public QObject {
  Q_OBJECT
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(QString locale READ locale NOTIFY changed)
  Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY changed)

public:
  explicit Catalogue(QObject* parent = nullptr);

  int revision() const { return revision_; }
  // The current locale name ("en_US" before the first load).
  QString locale() const;
  // The writing direction of the current locale's language: right to left for Persian, so the
  // shell mirrors its layout; left to right for every other catalogue locale.
  Qt::LayoutDirection layoutDirection() const;

  // The current table's text for the key; else the English text; the key itself only when no
  // table has it.
  Q_INVOKABLE QString text(const QString& key) const;
  // Loads a locale given as text ("zh_CN", "en", "zh_Hant_TW"; "-" separators are accepted) and
  // emits changed once. A locale without a table leaves every text on its English fallback.
  Q_INVOKABLE void setLocale(const QString& locale);

  // The supported locale in force ("en", "zh_CN", "zh_TW"...) for the configured locale text
  // when it is set, else for the platform's preferred locales in order (QLocale::uiLanguages()
  // form, e.g. "zh-Hant-TW", is accepted).
  static QString resolve(const QString& configured, const QStringList& preferred);

Q_SIGNALS:
  void changed();

private:
  int revision_ = 0;
};

}  // namespace lunvo::app::l10n
