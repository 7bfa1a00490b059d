#pragma once
// The page frame's own state: search mode and its text, the keyword chips and the progress
// strip. QML draws it and forwards the user's presses; the rules of what each press does live
// here. The frame's owner answers `searchRequested` (the page's search callback) and
// `keywordsUpdated` (its keyword callback); `searchable` says whether the page has a search
// callback at all.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace lunvo::app::ui {

class KitFrameState : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(FrameState)
  Q_PROPERTY(bool searchable READ searchable WRITE setSearchable NOTIFY searchableChanged)
  Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY keywordsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)

public:
  explicit KitFrameState(QObject* parent = nullptr) : QObject(parent) {}

  bool searchable() const { return m_searchable; }
  bool searching() const { return m_searching; }
  QString searchText() const { return m_searchText; }
  QStringList keywords() const { return m_keywords; }
  bool loading() const { return m_loading; }

  void setSearchable(bool on);
  // The search field's text: every change is handed to the page.
  void setSearchText(const QString& text);

  // The search button.
  Q_INVOKABLE void startSearching();
  // The search bar's close button: clears a non-empty text (search mode stays), leaves search
  // mode when the text is already empty.
  Q_INVOKABLE void clearSearch();
  // The back arrow or the back action while searching: clears the text, tells the page, leaves.
  // Answers whether it was searching (when not, the back action belongs to the page).
  Q_INVOKABLE bool exitSearching();

  // Appends a keyword unless it is already there (then nothing changes and no callback runs).
  Q_INVOKABLE void addKeyword(const QString& keyword);
  Q_INVOKABLE void deleteKeyword(const QString& keyword);

  // A new page in the frame: back to no search, no keywords, empty text, without any callback.
  Q_INVOKABLE void resetPage();

  // A long task under the progress strip. Overlapping tasks share the one flag, so the first
  // to finish hides it. A failure is reported through `taskFailed` with the caller's title
  // (empty: the frame titles it with its default).
  Q_INVOKABLE void beginTask();
  Q_INVOKABLE void endTask(bool ok, const QString& error = {}, const QString& title = {});

Q_SIGNALS:
  void searchableChanged();
  void searchingChanged();
  void searchTextChanged();
  void keywordsChanged();
  void loadingChanged();
  void searchRequested(const QString& text);
  // After the keyword row changed, once the event loop comes back (never during a change).
  void keywordsUpdated(const QStringList& keywords);
  void taskFailed(const QString& title, const QString& error);

private:
  void setSearching(bool on);
  void setLoading(bool on);
  void setKeywords(const QStringList& keywords);
  // Sets the text and tells the page when it has a search callback.
  void changeText(const QString& text, bool notify);

  bool m_searchable = false;
  bool m_searching = false;
  QString m_searchText;
  QStringList m_keywords;
  bool m_loading = false;
};

}  // namespace lunvo::app::ui
