/*
 * Supplies one shared error object, built on first use.
 */
#include "constant/errors.h"

namespace lunvo::constant {

const Error& ErrNoSupport() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("no support"));
  return e;
}

}  // namespace lunvo::constant
