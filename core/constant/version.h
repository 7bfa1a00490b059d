#pragma once
// The engine's own name and version texts, which protocols and downloads announce to peers.

namespace lunvo::constant {

inline constexpr const char* kEngineName = "orvane";
inline constexpr const char* kEngineVersion = "1.10.0";

}  // namespace lunvo::constant
