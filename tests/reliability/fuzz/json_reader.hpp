/*
 * Parses a text by recursive descent into a tree of Json nodes, and separately tests byte strings
 * for well-formed UTF-8. One cursor runs forward through the text: value() picks a branch from the
 * next byte, and object() and array() call back into it one level deeper. A false from any helper
 * is passed straight up and ends the parse, so the cursor is not rewound and the tree may be left
 * partly filled.
 */
#pragma once

// A strict JSON reader (RFC 8259 grammar) for reading manifests back. It is
// written independently of the manifest's writer so that the two cannot share
// a mistake. Strings are byte strings: bytes from 0x80 up are taken as they
// stand, so a text that was not UTF-8 reads back byte for byte (whether the
// document is valid UTF-8 is checked separately). Everything else the grammar
// forbids is refused: raw control bytes in strings, unknown escapes, bare
// words such as nan or inf, leading zeros, trailing commas and trailing data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorne::fuzz {

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the number's text, or the decoded string
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  // A linear search, so the first of several equal keys wins; the reader keeps duplicates. The
  // result is null when the key is absent or the node is not an object, and it points into
  // members, so changing that vector can invalidate it.
  const Json* member(const std::string& key) const {
    for (const auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  // Only a reference is kept, so the text must outlive the reader.
  explicit JsonReader(const std::string& text) : t_(text) {}

  // The whole text must be one value with optional surrounding whitespace.
  bool read(Json& out) {
    // Rewinding allows a second read, but out should be a fresh Json each time, because strings,
    // items and members are appended to what it already holds.
    i_ = 0;
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return i_ == t_.size();
  }

 private:
  // Bounds the recursion so that deeply nested input is refused instead of exhausting the stack.
  // The root is depth 0, so a value inside 64 containers passes and one inside 65 fails.
  static constexpr int kMaxDepth = 64;

  bool at_end() const { return i_ >= t_.size(); }
  // Callers test at_end() first. The cast matters where char is signed: a byte such as 0xE9 would
  // otherwise turn negative and pass for a control byte in string().
  unsigned char peek() const { return static_cast<unsigned char>(t_[i_]); }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // Matches exact bytes and does not look at what follows: "nullx" passes here and is refused by
  // the caller, which finds x where a comma, a closing bracket or the end must stand.
  bool literal(const char* word) {
    for (const char* c = word; *c != '\0'; ++c) {
      if (at_end() || t_[i_] != *c) return false;
      ++i_;
    }
    return true;
  }

  bool value(Json& out, int depth) {
    if (at_end() || depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = Json::Kind::kString;
        return string(out.text);
      case 't':
        out.kind = Json::Kind::kBool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Json::Kind::kBool;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = Json::Kind::kNull;
        return literal("null");
      default:
        out.kind = Json::Kind::kNumber;
        // Any other byte lands here, so a stray bracket or a bare word such as inf fails for want
        // of a digit.
        return number(out.text);
    }
  }

  bool object(Json& out, int depth) {
    out.kind = Json::Kind::kObject;
    ++i_;  // {
    skip_space();
    if (!at_end() && peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      // After a comma the loop comes back to this test, which is what refuses {"a":1,}.
      if (at_end() || peek() != '"' || !string(key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return false;
      ++i_;
      skip_space();
      Json v;
      if (!value(v, depth + 1)) return false;
      out.members.emplace_back(std::move(key), std::move(v));
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool array(Json& out, int depth) {
    out.kind = Json::Kind::kArray;
    ++i_;  // [
    skip_space();
    if (!at_end() && peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      Json v;
      // In [1,] the bracket after the comma reaches value() as the start of a number and fails.
      if (!value(v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      skip_space();
      if (at_end()) return false;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return false;
      const int d = hex_digit(peek());
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. U+00E9 takes
  // the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Enters on the opening quote and leaves just past the closing one. Decoded bytes are appended
  // to out, so it must start empty.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (at_end()) return false;
      const unsigned char c = peek();
      ++i_;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return false;
      const unsigned char e = peek();
      ++i_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            // A high surrogate is accepted only with a low one escaped directly after it; a lone
            // half has no valid UTF-8 form.
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  bool number(std::string& out) {
    const std::size_t start = i_;
    if (!at_end() && peek() == '-') ++i_;
    if (at_end()) return false;
    // A leading zero ends the integer part, so in 012 the 1 is left over and the caller refuses
    // it.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    // The spelling is kept unconverted, so no precision is lost here and the user of the node
    // chooses the conversion.
    out.assign(t_, start, i_ - start);
    return true;
  }

  const std::string& t_;
  std::size_t i_ = 0;
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
inline bool is_utf8(const std::string& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      // Lead bytes C0 and C1 are left out because they could only start overlong forms; F5 and up
      // would exceed U+10FFFF.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, which is overlong, and F4 90
    // 80 80 to 0x110000, which is past the range.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp < 0xE000)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vorne::fuzz
