/*
 * Holds the search, keyword, loading and task-failure state of a page frame and announces changes
 * by signal. Setters stay silent when the value is unchanged, which keeps two-way bindings from
 * looping.
 */
#include "kit_frame_state.h"

#include <QMetaObject>

namespace lunvo::app::ui {

void KitFrameState::setSearchable(bool on) {
  if (m_searchable == on) return;
  m_searchable = on;
  Q_EMIT searchableChanged();
}

void KitFrameState::setSearching(bool on) {
  if (m_searching == on) return;
  m_searching = on;
  Q_EMIT searchingChanged();
}

void KitFrameState::setLoading(bool on) {
  if (m_loading == on) return;
  m_loading = on;
  Q_EMIT loadingChanged();
}

// Stores the text before emitting, so listeners read the new value. The search request does not
// depend on a change, only on notify and the page being searchable.
void KitFrameState::changeText(const QString& text, bool notify) {
  const bool changed = m_searchText != text;
  m_searchText = text;
  if (changed) Q_EMIT searchTextChanged();
  if (notify && m_searchable) Q_EMIT searchRequested(text);
}

void KitFrameState::setSearchText(const QString& text) {
  if (m_searchText == text) return;
  changeText(text, true);
}

void KitFrameState::startSearching() { setSearching(true); }

// Works in two steps: with "ab" typed, the first call empties the text and the second closes the
// search.
void KitFrameState::clearSearch() {
  if (!m_searchText.isEmpty()) {
    changeText(QString(), true);
    return;
  }
  setSearching(false);
}

bool KitFrameState::exitSearching() {
  if (!m_searching) return false;
  // Requests an empty search even if the text was already empty, so the page can drop its filter.
  changeText(QString(), true);
  setSearching(false);
  return true;
}

void KitFrameState::setKeywords(const QStringList& keywords) {
  m_keywords = keywords;
  Q_EMIT keywordsChanged();
  // The page hears of the row as it was at this change, after the change has been drawn.
  QMetaObject::invokeMethod(
      this, [this, keywords] { Q_EMIT keywordsUpdated(keywords); }, Qt::QueuedConnection);
}

void KitFrameState::addKeyword(const QString& keyword) {
  if (m_keywords.contains(keyword)) return;
  QStringList next = m_keywords;
  next.append(keyword);
  setKeywords(next);
}

void KitFrameState::deleteKeyword(const QString& keyword) {
  if (!m_keywords.contains(keyword)) return;
  QStringList next = m_keywords;
  next.removeOne(keyword);
  setKeywords(next);
}

// Clears without searchRequested or keywordsUpdated.
void KitFrameState::resetPage() {
  changeText(QString(), false);
  setSearching(false);
  setSearchable(false);
  if (!m_keywords.isEmpty()) {
    m_keywords = {};
    Q_EMIT keywordsChanged();
  }
}

void KitFrameState::beginTask() { setLoading(true); }

void KitFrameState::endTask(bool ok, const QString& error, const QString& title) {
  setLoading(false);
  if (!ok) Q_EMIT taskFailed(title, error);
}

}  // namespace lunvo::app::ui
