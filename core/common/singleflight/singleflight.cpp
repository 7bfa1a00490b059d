#include "common/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

namespace lunvo::common::singleflight {

namespace {
const char kPanicTag = 0;

// The stack where the fault was caught, one frame a line, without the first line (this
// function's own frame).
std::string stackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; syms && i < n; ++i) {
    out += syms[i];
    out += '\n';
  }
  std::free(syms);
  return out;
}
}  // namespace

Error NewPanicError(std::exception_ptr fault) {
  std::string value = "unknown fault";
  Error wrapped;
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    value = e ? e.message() : "<nil>";
    wrapped = e;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
  }
  return Error::Tagged(value + "\n\n" + stackText(), &kPanicTag, wrapped);
}

bool IsPanicError(const Error& err) { return err && err.tag() == &kPanicTag; }

const Error& ErrTaskExited() {
  static const Error& e = *new Error(Error::New("singleflight: task ended without returning"));
  return e;
}

}  // namespace lunvo::common::singleflight
