/*
 * Gives the editor, resource, theme, about and tools pages objects to bind to. They look up the
 * application's state through screenContext() when called; writes go through updateState() on a
 * holder, and the holder's changed signal comes back to the page as the object's own signal. Those
 * connections are made in the constructors, so the context has to be filled before QML creates the
 * objects. Where a part of the context is absent, reads answer with defaults or empty values. Work
 * that finishes later checks a QPointer before it touches its object, because the page may have
 * closed.
 */
#include "pages_qml.h"

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJSValue>
#include <QTextDocument>

#include "bridge/tarvo_core.h"
#include "controller/app_controller.h"
#include "platform/app_path.h"
#include "screen_context.h"
#include "state/global_state.h"
#include "state/holders.h"
#include "state/selectors.h"
#include "ui_text.h"
#include "views/geo_resources.h"
#include "views/tools_rows.h"
#include "views/yaml_tokens.h"

namespace lunvo::app::ui {

namespace views = lunvo::app::views;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string text(std::string_view key) {
  ScreenContext& ctx = screenContext();
  // Without a UiText the key itself serves as the text, so "tip" shows as "tip" and not as a
  // blank.
  return ctx.text ? ctx.text->text(key) : std::string(key);
}

QVariant plain(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QJSValue>()) return v.value<QJSValue>().toVariant();
  return v;
}

std::optional<std::string> answerText(const QVariant& answer) {
  // A JavaScript null or undefined can arrive wrapped in a QJSValue, so it is unwrapped before the
  // test for a missing answer. An empty string still counts as an answer.
  QVariant v = plain(answer);
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString().toStdString();
}

DateTime toDateTime(const QDateTime& t) {
  // Qt counts milliseconds since the epoch and DateTime is built from microseconds: 5 ms become
  // 5000.
  return DateTime(std::chrono::microseconds(t.toMSecsSinceEpoch() * 1000));
}

// Cut to microseconds, the unit toDateTime() also uses, so that a file's time and the present can
// be handed on together.
DateTime nowTime() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

class YamlBlockHighlighter final : public QSyntaxHighlighter {
public:
  explicit YamlBlockHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

protected:
  // Colours one line at a time. What a line needs to know about those above it comes only through
  // the previous block's state number.
  void highlightBlock(const QString& line) override {
    const int previous = previousBlockState();
    // A block that was never highlighted reports -1, which is also the plain state.
    views::YamlLine result = views::yamlLine(line, {previous < 0 ? views::YamlLineState::kPlain : previous});
    for (const views::YamlSpan& span : result.spans) {
      const views::YamlStyle style = views::yamlStyle(span.kind);
      QTextCharFormat format;
      format.setForeground(QColor::fromRgba(style.argb));
      format.setFontItalic(style.italic);
      setFormat(span.start, span.length, format);
    }
    // Qt goes on to the next block when this number differs from the one stored before, so an edit
    // that changes the carried state also recolours the lines below it.
    setCurrentBlockState(result.next.blockIndent);
  }
};

}  // namespace

void YamlHighlighter::setDocument(QQuickTextDocument* document) {
  // Setting the same document again keeps its highlighter and emits nothing.
  if (m_document == document) return;
  m_document = document;
  delete m_highlighter;
  // The highlighter is made a child of the text document it colours; a null document leaves none.
  m_highlighter = document ? new YamlBlockHighlighter(document->textDocument()) : nullptr;
  Q_EMIT documentChanged();
}

QString YamlHighlighter::colorAt(int block, int column) const {
  if (!m_document) return {};
  QTextBlock b = m_document->textDocument()->findBlockByNumber(block);
  if (!b.isValid()) return {};
  // A syntax highlighter puts its formats in the block's layout and not in the document's own
  // character formats, so they have to be read from there.
  for (const QTextLayout::FormatRange& r : b.layout()->formats()) {
    // The end is exclusive: start 2 with length 3 covers columns 2, 3 and 4. A column outside the
    // ranges falls through to the empty string.
    if (column >= r.start && column < r.start + r.length) return r.format.foreground().color().name();
  }
  return {};
}

QStringList EditorMenu::entries(int selectionStart, int selectionEnd, int length) const {
  QStringList out;
  for (const QString& e : views::editorMenuEntries(selectionStart, selectionEnd, length)) out.append(e);
  return out;
}

QVariantList EditorMenu::foldable(const QString& text) const {
  QVariantList out;
  for (bool f : views::yamlFoldable(text)) out.append(f);
  return out;
}

QString EditorMenu::textColor() const { return QColor::fromRgba(views::kYamlText).name(); }
QString EditorMenu::backgroundColor() const { return QColor::fromRgba(views::kYamlBackground).name(); }

GeoResources::GeoResources(QObject* parent) : QObject(parent) {
  if (StateHolders* h = screenContext().holders) {
    connect(&h->patchTarvoConfigProvider, &HolderBase::changed, this, &GeoResources::itemsChanged);
  }
}

QVariantList GeoResources::items() const {
  StateHolders* h = screenContext().holders;
  // Without holders the addresses come from a default GeoXUrl, so the rows can still be listed.
  const GeoXUrl urls = h ? h->patchTarvoConfigProvider.value().geoXUrl : GeoXUrl{};
  QVariantList out;
  for (const views::GeoItem& item : views::geoItems()) {
    out.append(QVariantMap{{"label", q(item.label)},
                           {"key", q(item.key)},
                           {"fileName", q(item.fileName)},
                           {"url", q(views::geoUrl(urls, item.key).value_or(""))},
                           {"defaultUrl", q(views::defaultGeoUrl(item.key).value_or(""))}});
  }
  return out;
}

QString GeoResources::fileLine(const QString& fileName) const {
  AppPath* paths = screenContext().paths;
  if (!paths) return {};
  QFileInfo info(QDir(paths->homeDirPath()).filePath(fileName));
  // An empty line tells the page there is no file to describe: it is missing, is a directory or
  // can't be read.
  if (!info.isFile() || !info.isReadable()) return {};
  // Filled by position, so the order has to stay that of the AgeWords members, from years to just.
  other::AgeWords words{text("years"), text("months"), text("days"), text("hours"),
                        text("minutes"), text("ago"), text("just")};
  return q(views::geoFileLine(info.size(), toDateTime(info.lastModified()), nowTime(), words));
}

QString GeoResources::editUrl(const QString& key, const QVariant& answer) {
  StateHolders* h = screenContext().holders;
  const std::string k = key.toStdString();
  const std::string current =
      views::geoUrl(h ? h->patchTarvoConfigProvider.value().geoXUrl : GeoXUrl{}, k).value_or("");
  // The decision is made against the address in use now, and the returned word tells QML which way
  // it went. Only the store case leaves the switch and goes on to write.
  switch (views::geoUrlEdit(current, answerText(answer))) {
    case views::GeoUrlEdit::keep: return QStringLiteral("keep");
    case views::GeoUrlEdit::reject: return QStringLiteral("reject");
    case views::GeoUrlEdit::store: break;
  }
  if (h) {
    const std::string url = *answerText(answer);
    // The address is put into the config as it stands at the moment of the update, not into the
    // copy read above, so the other fields keep their current values.
    h->patchTarvoConfigProvider.updateState([&](const TarvoConfig& c) -> std::optional<TarvoConfig> {
      TarvoConfig next = c;
      next.geoXUrl = views::withGeoUrl(c.geoXUrl, k, url);
      return next;
    });
  }
  return QStringLiteral("store");
}

void GeoResources::sync(const QString& key) {
  const views::GeoItem* item = views::findGeoItem(key.toStdString());
  // A key that is already being fetched is ignored, so a second press doesn't start a second
  // update of the same file.
  if (!item || m_syncing.contains(key)) return;
  // Marked before the core is called, because finish takes the mark off again and may run at once,
  // as it does when there is no core.
  m_syncing.append(key);
  Q_EMIT syncingChanged();
  // Runs when the core replies, perhaps after the page has closed. A failure is still reported
  // through the global state, looked up afresh; only then does a vanished object end the work.
  auto finish = [self = QPointer<GeoResources>(this), key](const std::string& reply) {
    const auto failure = views::geoSyncFailure(reply);
    if (failure) {
      ScreenContext& ctx = screenContext();
      if (ctx.global) ctx.global->safeRun(Result<bool>(std::unexpected(*failure)), text("tip"));
    }
    if (!self) return;
    // The mark is taken off before synced is emitted, so a handler of that signal can start the
    // same key again.
    self->m_syncing.removeAll(key);
    Q_EMIT self->syncingChanged();
    Q_EMIT self->synced(key, failure ? q(*failure) : QString());
  };
  TarvoCore* core = screenContext().core;
  if (!core) {
    // Takes the same way as a real reply, so the key leaves m_syncing here too.
    finish("no core");
    return;
  }
  core->updateGeoData({item->label, item->fileName}, finish);
}

ThemeSettings::ThemeSettings(QObject* parent) : QObject(parent) {
  if (StateHolders* h = screenContext().holders) {
    connect(&h->themeSettingProvider, &HolderBase::changed, this, &ThemeSettings::changed);
  }
}

QString ThemeSettings::themeMode() const {
  StateHolders* h = screenContext().holders;
  const ThemeProps& p = h ? h->themeSettingProvider.value() : defaultThemeProps();
  return q(std::string(enumName(p.themeMode)));
}

bool ThemeSettings::pureBlack() const {
  StateHolders* h = screenContext().holders;
  return h ? h->themeSettingProvider.value().pureBlack : defaultThemeProps().pureBlack;
}

void ThemeSettings::setThemeMode(const QString& mode) {
  StateHolders* h = screenContext().holders;
  auto m = enumFromName<ThemeMode>(mode.toStdString());
  // A name that matches no ThemeMode is dropped and the stored mode stays.
  if (!h || !m) return;
  // The lambda gets its own copy of the props and changes one field, which leaves pureBlack as it
  // was.
  h->themeSettingProvider.updateState([&](ThemeProps p) {
    p.themeMode = *m;
    return p;
  });
}

void ThemeSettings::setPureBlack(bool on) {
  StateHolders* h = screenContext().holders;
  if (!h) return;
  h->themeSettingProvider.updateState([&](ThemeProps p) {
    p.pureBlack = on;
    return p;
  });
}

QString AboutInfo::version() const {
  GlobalState* g = screenContext().global;
  // Empty as long as the package version isn't known.
  return g && g->packageVersion() ? q(*g->packageVersion()) : QString();
}

// The application's one web address, behind both the project and the core cards.
QString AboutInfo::externalLink() const { return QStringLiteral("https://github.com/lunvo-app/lunvo"); }

void AboutInfo::checkUpdate() {
  AppController* controller = screenContext().controller;
  UpdateChecker* updates = controller ? controller->services().updates : nullptr;
  auto self = QPointer<AboutInfo>(this);
  if (!updates) {
    // With no checker the controller is handed an empty result, and checked is emitted all the
    // same, so a page waiting for it isn't left hanging.
    if (controller) controller->checkUpdateResultHandle(std::nullopt, true);
    Q_EMIT checked();
    return;
  }
  // The controller is looked up again inside the callback and not captured, since the reply can
  // come much later than the press.
  updates->checkForUpdate([self](std::optional<Json> data) {
    // The page may have closed while the manifest was read: the report still shows.
    if (AppController* c = screenContext().controller) c->checkUpdateResultHandle(data, true);
    if (self) Q_EMIT self->checked();
  });
}

void AboutInfo::openExternalLink() {
  ScreenContext& ctx = screenContext();
  if (!ctx.global) return;
  const std::string url = externalLink().toStdString();
  // The url is captured by value because the question is answered after this method has returned.
  ctx.global->showMessage(url, text("externalLink"), {.cancelable = true, .confirmText = text("go")},
                          [url](std::optional<bool> confirmed) {
                            // No answer and a refusal are treated alike: the link opens only on an
                            // explicit true.
                            if (!confirmed || !*confirmed) return;
                            AppController* c = screenContext().controller;
                            if (LinkService* links = c ? c->services().links : nullptr) links->open(url);
                          });
}

ToolsRows::ToolsRows(QObject* parent) : QObject(parent) {
  ScreenContext& ctx = screenContext();
  if (ctx.selectors) {
    // Rows and language have separate sources and separate signals, so a change of one doesn't
    // make the page read the other again.
    connect(&ctx.selectors->moreToolsSelectorStateProvider, &HolderBase::changed, this, &ToolsRows::moreRowsChanged);
  }
  if (ctx.holders) connect(&ctx.holders->appSettingProvider, &HolderBase::changed, this, &ToolsRows::languageChanged);
}

QVariantList ToolsRows::moreRows() const {
  Selectors* s = screenContext().selectors;
  if (!s) return {};
  QVariantList out;
  for (const views::MoreRow& r : views::moreRows(s->moreToolsSelectorStateProvider.value().navigationItems)) {
    out.append(QVariantMap{{"icon", q(r.icon)}, {"titleKey", q(r.titleKey)}, {"descKey", q(r.descKey)},
                           {"screen", q(r.screen)}});
  }
  return out;
}

QString ToolsRows::language() const {
  StateHolders* h = screenContext().holders;
  // A locale that isn't set reads as an empty string.
  return h ? q(h->appSettingProvider.value().locale.value_or("")) : QString();
}

QString ToolsRows::languageSubtitle() const {
  StateHolders* h = screenContext().holders;
  // The lookup function is passed along, so views can translate the subtitle without knowing the
  // screen context.
  return q(views::languageSubtitle(h ? h->appSettingProvider.value().locale : std::nullopt, text));
}

QStringList ToolsRows::languageChoices() const {
  QStringList out;
  for (const std::string& c : views::languageChoices()) out.append(q(c));
  return out;
}

bool ToolsRows::hasLoopbackTool() const { return views::hasLoopbackTool(); }

void ToolsRows::chooseLanguage(const QVariant& choice) {
  StateHolders* h = screenContext().holders;
  if (!h) return;
  // A null choice is passed on as an absent one; languageForChoice() alone decides which locale
  // that means.
  const auto locale = views::languageForChoice(answerText(choice));
  h->appSettingProvider.updateState([&](AppSettingProps a) {
    a.locale = locale;
    return a;
  });
}

}  // namespace lunvo::app::ui
