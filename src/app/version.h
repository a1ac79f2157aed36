#pragma once
// The version every program of the project prints after its name.

namespace vexa {

/// The programs' version.
inline constexpr const char* kVersion = "0.1.0";

}  // namespace vexa
