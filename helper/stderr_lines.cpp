/*
 * Turns raw chunks of bytes into checked log lines. Feed runs the bytes between line feeds through
 * the UTF-8 check, stores what fits under the cap and calls endLine at each LF, which hands the
 * line to the sink and clears the per-line state; Finish does the same for a pending rest. The
 * line, the cut flag and the check's state live across calls, so chunks may split a line or a
 * character anywhere.
 */
#include "stderr_lines.h"

namespace lunvo::helper {

bool Utf8Check::Feed(unsigned char b) {
  if (need_ > 0) {
    if (b < lo_ || b > hi_) {
      return false;
    }
    --need_;
    // A narrowed range holds only for the byte right after the lead; later ones take the full
    // range.
    lo_ = 0x80;
    hi_ = 0xBF;
    return true;
  }
  if (b < 0x80) {
    return true;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need_ = 2;
    if (b == 0xE0) {
      lo_ = 0xA0;  // overlong below U+0800
    } else if (b == 0xED) {
      hi_ = 0x9F;  // UTF-16 surrogates
    }
  } else if (b >= 0xF0 && b <= 0xF4) {
    need_ = 3;
    if (b == 0xF0) {
      lo_ = 0x90;  // overlong below U+10000
    } else if (b == 0xF4) {
      hi_ = 0x8F;  // past U+10FFFF
    }
  } else {
    return false;  // continuation byte without a lead, C0, C1, F5..FF
  }
  return true;
}

namespace {

// Length of `s` without a trailing, incomplete UTF-8 sequence (s itself is a valid prefix).
std::size_t completePrefix(std::string_view s) {
  std::size_t i = s.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) {
    return s.size();
  }
  const auto lead = static_cast<unsigned char>(s[i - 1]);
  std::size_t len = 1;
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  // Keeps everything if the last character is complete, else cuts before its lead: for the bytes
  // 61 62 E2 82, `back` is 1 and `len` 3, so 2 is returned.
  return back + 1 >= len ? s.size() : i - 1;
}

}  // namespace

bool StderrLines::endLine(bool had_lf) {
  // The LF is never fed to the check, so a character it interrupts shows only as an open sequence
  // here.
  if (!valid_ || !utf8_.AtBoundary()) {
    stopped_ = true;
    return false;
  }
  std::string_view line = line_;
  if (cut_) {
    line = line.substr(0, completePrefix(line));
  } else if (had_lf && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  sink_(line);
  line_.clear();
  cut_ = false;
  utf8_.Reset();
  return true;
}

bool StderrLines::Feed(std::string_view bytes) {
  if (stopped_) {
    return false;
  }
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto lf = bytes.find('\n', pos);
    const auto end = lf == std::string_view::npos ? bytes.size() : lf;
    const auto part = bytes.substr(pos, end - pos);
    for (const char c : part) {
      if (valid_ && !utf8_.Feed(static_cast<unsigned char>(c))) {
        valid_ = false;
      }
    }
    if (!valid_) {
      // Nothing of this line or after it is logged; no need to look further.
      stopped_ = true;
      return false;
    }
    const std::size_t room = max_line_ > line_.size() ? max_line_ - line_.size() : 0;
    if (part.size() > room) {
      cut_ = true;
    }
    line_.append(part.substr(0, std::min(room, part.size())));
    if (lf == std::string_view::npos) {
      break;
    }
    if (!endLine(true)) {
      return false;
    }
    pos = lf + 1;
  }
  return true;
}

void StderrLines::Finish() {
  if (stopped_) {
    return;
  }
  // After a final LF neither holds, so no extra empty line is passed. With a cap of 0, only `cut_`
  // tells of a pending line.
  if (!line_.empty() || cut_) {
    endLine(false);
  }
  stopped_ = true;
}

}  // namespace lunvo::helper
