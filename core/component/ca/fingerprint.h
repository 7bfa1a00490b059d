#pragma once
// Certificate pinning by SHA-256 fingerprint: a pin on the leaf replaces every other check; a
// pin on a certificate further up the presented chain makes that certificate the only root.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace lunvo::component::ca {

// Takes the presented certificates (DER, leaf first) and the server name.
using FingerprintVerifier =
    std::function<Result<void>(std::span<const std::string> certificates, std::string_view server_name)>;

// pin: 64 hexadecimal digits, ':' allowed anywhere, blanks around. time: the clock the chain
// check runs at (absent: the system clock).
[[nodiscard]] Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view pin,
                                                                 std::function<WallTime()> time);

// 64 lower-case hexadecimal digits of the SHA-256 of the DER bytes.
std::string CalculateFingerprint(std::string_view der);

}  // namespace lunvo::component::ca
