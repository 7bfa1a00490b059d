// Name sorting reads Chinese names by their romanised reading. ICU's Han-Latin transliterator
// (with the reading tables that ship with ICU) gives the most common reading of a character
// with tone marks; the marks are stripped here.
#include "common/other.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uscript.h>

#include <QString>

namespace lunvo::app::other {
namespace {

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool isToneMark(char32_t c) { return c == 0x0300 || c == 0x0301 || c == 0x0304 || c == 0x030C; }

// The marks of the four tones go; the diaeresis of ü is a letter, not a tone, and stays.
icu::UnicodeString withoutTones(const icu::UnicodeString& reading) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) { return reading; }
  icu::UnicodeString decomposed = nfd->normalize(reading, status);
  if (U_FAILURE(status)) { return reading; }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    UChar32 c = decomposed.char32At(i);
    if (!isToneMark(static_cast<char32_t>(c))) { kept.append(c); }
  }
  icu::UnicodeString composed = nfc->normalize(kept, status);
  return U_FAILURE(status) ? kept : composed;
}

class PinyinReader {
public:
  // The toneless reading of one Han character, or none when ICU has no reading for it.
  std::optional<std::string> read(char32_t c) {
    std::lock_guard lock(m_mu);
    if (auto it = m_cache.find(c); it != m_cache.end()) { return it->second; }
    std::optional<std::string> reading;
    if (transliterator()) {
      icu::UnicodeString u(static_cast<UChar32>(c));
      m_transliterator->transliterate(u);
      u.trim();
      // Several readings would come separated by ","; the first one counts.
      if (int32_t comma = u.indexOf(u','); comma >= 0) { u.truncate(comma); }
      if (!u.isEmpty() && u != icu::UnicodeString(static_cast<UChar32>(c))) { reading = toUtf8(withoutTones(u)); }
    }
    m_cache.emplace(c, reading);
    return reading;
  }

private:
  bool transliterator() {
    if (!m_tried) {
      m_tried = true;
      UErrorCode status = U_ZERO_ERROR;
      m_transliterator.reset(icu::Transliterator::createInstance("Han-Latin", UTRANS_FORWARD, status));
      if (U_FAILURE(status)) { m_transliterator.reset(); }
    }
    return m_transliterator != nullptr;
  }

  std::mutex m_mu;
  bool m_tried = false;                                   // guarded by m_mu
  std::unique_ptr<icu::Transliterator> m_transliterator;  // guarded by m_mu
  // Guarded by m_mu; Han characters only, so it stays bounded by that script's size.
  std::unordered_map<char32_t, std::optional<std::string>> m_cache;
};

PinyinReader& pinyinReader() {
  static PinyinReader reader;
  return reader;
}

}  // namespace

std::string getPinyin(std::string_view text) {
  if (text.empty()) { return {}; }
  QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  char32_t first = q.at(0).isHighSurrogate() && q.size() > 1 ? QChar::surrogateToUcs4(q.at(0), q.at(1))
                                                             : q.at(0).unicode();
  UErrorCode status = U_ZERO_ERROR;
  if (uscript_getScript(static_cast<UChar32>(first), &status) == USCRIPT_HAN && U_SUCCESS(status)) {
    if (auto reading = pinyinReader().read(first)) { return *reading; }
  }
  return QString::fromUcs4(&first, 1).toStdString();
}

}  // namespace lunvo::app::other
