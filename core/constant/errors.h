#pragma once
// Fixed errors shared by outbound adapters and their callers.

#include "common/base/error.h"

namespace lunvo::constant {

// "no support": an adapter was asked for an operation it does not offer.
const Error& ErrNoSupport();

}  // namespace lunvo::constant
