#pragma once

#include <string>

namespace vorne::sim {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no stray continuation bytes. Texts that end up in a manifest are
// checked with it where they enter, since JSON text must be UTF-8.
bool is_utf8(const std::string& text);

}  // namespace vorne::sim
