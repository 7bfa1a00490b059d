#pragma once
// What the editor, resources, theme, about and tools pages reach as QML types. Each reads the
// running application through screenContext() and does nothing where a part of it is missing
// (a test stage). The rules (highlighting, menu entries, address checks, language choices)
// live in app/lib/views; these objects only carry them to the views and write the holders.
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QString>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lunvo::app::ui {

// Colours the YAML of a text area's document.
class YamlHighlighter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)

public:
  explicit YamlHighlighter(QObject* parent = nullptr) : QObject(parent) {}
  QQuickTextDocument* document() const { return m_document; }
  void setDocument(QQuickTextDocument* document);
  // The text format of the characters of a line, as the highlighter left them (tests).
  Q_INVOKABLE QString colorAt(int block, int column) const;

Q_SIGNALS:
  void documentChanged();

private:
  QPointer<QQuickTextDocument> m_document;
  QSyntaxHighlighter* m_highlighter = nullptr;
};

class EditorMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  explicit EditorMenu(QObject* parent = nullptr) : QObject(parent) {}
  // Catalogue keys of the menu's entries for the selection, in order.
  Q_INVOKABLE QStringList entries(int selectionStart, int selectionEnd, int length) const;
  // One flag per line of the text: a fold indicator beside it.
  Q_INVOKABLE QVariantList foldable(const QString& text) const;
  Q_INVOKABLE QString textColor() const;
  Q_INVOKABLE QString backgroundColor() const;
};

// The four geodata rows: their addresses in the core-settings patch, their files' lines, the
// address edit and the download through the core.
class GeoResources : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
  Q_PROPERTY(QStringList syncing READ syncing NOTIFY syncingChanged)

public:
  explicit GeoResources(QObject* parent = nullptr);
  // {label, key, fileName, url, defaultUrl} per row, in page order.
  QVariantList items() const;
  QStringList syncing() const { return m_syncing; }
  // The file line of the database, or the empty text while it cannot be read.
  Q_INVOKABLE QString fileLine(const QString& fileName) const;
  // The dialog's answer (null when dismissed): "keep", "reject" (nothing stored) or "store"
  // (the patch now holds the address).
  Q_INVOKABLE QString editUrl(const QString& key, const QVariant& answer);
  // Asks the core to download the database again; `synced` follows with the failure's text,
  // empty on success.
  Q_INVOKABLE void sync(const QString& key);

Q_SIGNALS:
  void itemsChanged();
  void syncingChanged();
  void synced(const QString& key, const QString& error);

private:
  QStringList m_syncing;
};

class ThemeSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)

public:
  explicit ThemeSettings(QObject* parent = nullptr);
  QString themeMode() const;
  bool pureBlack() const;
  // "system", "light" or "dark"; the other theme fields are kept.
  Q_INVOKABLE void setThemeMode(const QString& mode);
  Q_INVOKABLE void setPureBlack(bool on);

Q_SIGNALS:
  void changed();
};

class AboutInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString externalLink READ externalLink CONSTANT)

public:
  explicit AboutInfo(QObject* parent = nullptr) : QObject(parent) {}
  QString version() const;
  QString externalLink() const;
  // Runs the update check and reports its result, also when there is no newer version;
  // `checked` follows when the report is up.
  Q_INVOKABLE void checkUpdate();
  // Asks before opening the application's web address.
  Q_INVOKABLE void openExternalLink();

Q_SIGNALS:
  void checked();
};

class ToolsRows : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList moreRows READ moreRows NOTIFY moreRowsChanged)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  Q_PROPERTY(QString languageSubtitle READ languageSubtitle NOTIFY languageChanged)
  Q_PROPERTY(QStringList languageChoices READ languageChoices CONSTANT)
  Q_PROPERTY(bool hasLoopbackTool READ hasLoopbackTool CONSTANT)

public:
  explicit ToolsRows(QObject* parent = nullptr);
  // {icon, titleKey, descKey, screen} per row.
  QVariantList moreRows() const;
  // The stored locale, empty when none is stored.
  QString language() const;
  QString languageSubtitle() const;
  QStringList languageChoices() const;
  bool hasLoopbackTool() const;
  // The dialog's answer: a choice, or null when dismissed (both the empty choice and null
  // remove the stored locale).
  Q_INVOKABLE void chooseLanguage(const QVariant& choice);

Q_SIGNALS:
  void moreRowsChanged();
  void languageChanged();
};

}  // namespace lunvo::app::ui
