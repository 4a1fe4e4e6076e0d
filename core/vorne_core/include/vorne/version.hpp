#pragma once

namespace vorne {

// Version of the core; published by the extension module and recorded in run manifests.
inline constexpr const char* kVersion = "0.2.0";

}  // namespace vorne
