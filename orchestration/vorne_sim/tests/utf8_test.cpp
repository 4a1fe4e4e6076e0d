#include "vorne/sim/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vorne::sim::is_utf8;

TEST(Utf8, AcceptsWellFormedText) {
  const std::string texts[] = {
      "",
      "car 7",
      std::string("a\0b", 3),      // NUL is a character like any other
      "\xc3\xa9",                  // U+00E9, two bytes
      "\xe2\x80\xa8",              // U+2028, three bytes
      "\xef\xbf\xbf",              // U+FFFF
      "\xf0\x9f\x9a\x97",          // U+1F697, four bytes
      "\xf4\x8f\xbf\xbf",          // U+10FFFF, the last code point
      "\xed\x9f\xbf\xee\x80\x80",  // either side of the surrogates
  };
  for (const std::string& text : texts) EXPECT_TRUE(is_utf8(text)) << text;
}

TEST(Utf8, RefusesWhatNoJsonReaderAccepts) {
  const char* texts[] = {
      "\xff",              // never a UTF-8 byte
      "\x80",              // continuation without a lead
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong two-byte form
      "\xe0\x9f\xbf",      // overlong three-byte form
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte past the range
      "\xe2\x82",          // cut short at the end
      "\xe2\x82z",         // cut short by an ASCII byte
      "ok \xc3",           // a lead byte at the very end
  };
  for (const char* text : texts) EXPECT_FALSE(is_utf8(text)) << text;
}

}  // namespace
