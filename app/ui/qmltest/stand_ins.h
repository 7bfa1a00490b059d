#pragma once
// Stand-ins for the catalogue and the theme, with the same QML faces (`Tr.text(key)`,
// `Tr.revision`, `Theme.<role>` as "#rrggbb"), so the kit's elements can be drawn and driven
// without the application around them.
#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace lunvo::app::ui::testing {

class StandInCatalogue : public QObject {
  Q_OBJECT
  Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
  using QObject::QObject;
  int revision() const { return m_revision; }
  // The English text of the keys the kit uses; any other key answers itself.
  Q_INVOKABLE QString text(const QString& key) const;

Q_SIGNALS:
  void changed();

private:
  int m_revision = 0;
};

class StandInTheme : public QObject {
  Q_OBJECT
#define LUNVO_ROLE(name, value) \
  Q_PROPERTY(QString name READ name CONSTANT) \
public: \
  QString name() const { return QStringLiteral(value); } \
private:
  LUNVO_ROLE(primary, "#8f4c38")
  LUNVO_ROLE(onPrimary, "#ffffff")
  LUNVO_ROLE(primaryContainer, "#ffdbd1")
  LUNVO_ROLE(onPrimaryContainer, "#3a0b01")
  LUNVO_ROLE(inversePrimary, "#ffb5a0")
  LUNVO_ROLE(secondary, "#77574e")
  LUNVO_ROLE(secondaryContainer, "#ffdbd1")
  LUNVO_ROLE(onSecondaryContainer, "#2c150f")
  LUNVO_ROLE(error, "#ba1a1a")
  LUNVO_ROLE(surface, "#fff8f6")
  LUNVO_ROLE(onSurface, "#231917")
  LUNVO_ROLE(onSurfaceVariant, "#53433f")
  LUNVO_ROLE(surfaceContainerLow, "#fff1ed")
  LUNVO_ROLE(surfaceContainer, "#fceae5")
  LUNVO_ROLE(surfaceContainerHigh, "#f7e4e0")
  LUNVO_ROLE(surfaceContainerHighest, "#f1dfda")
  LUNVO_ROLE(surfaceTint, "#8f4c38")
  LUNVO_ROLE(outline, "#85736e")
  LUNVO_ROLE(outlineVariant, "#d8c2bc")
  LUNVO_ROLE(background, "#fff8f6")
#undef LUNVO_ROLE
  Q_PROPERTY(bool dark READ dark CONSTANT)

public:
  using QObject::QObject;
  bool dark() const { return false; }
};

// Sets both as the context properties `Tr` and `Theme` of the engine's root context and
// makes the application's QML module importable.
void installStandIns(QQmlEngine& engine);

}  // namespace lunvo::app::ui::testing
