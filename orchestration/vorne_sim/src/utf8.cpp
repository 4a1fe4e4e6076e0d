/*
 * Decides whether a text is well-formed UTF-8, decoding one sequence at a time and stopping at the
 * first bad one.
 */
#include "vorne/sim/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace vorne::sim {

bool is_utf8(const std::string& text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;  // a continuation byte, C0, C1 or F5 to FF
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // E0 80 AF decodes to 0x2F, which fits in one byte, so it is refused. Two-byte overlong forms
    // need no test, since C0 and C1 are already rejected as leads.
    const bool overlong = (length == 3 && code < 0x800u) || (length == 4 && code < 0x10000u);
    if (overlong || code > 0x10FFFFu || (code >= 0xD800u && code < 0xE000u)) return false;
    i += length;
  }
  return true;
}

}  // namespace vorne::sim
