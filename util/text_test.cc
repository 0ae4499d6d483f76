/*
 * Table-driven gtest cases for the text helpers; buffers are prefilled with 'x' so a byte a
 * routine should not touch, or a missing terminator, shows up in the checks.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct CopyCase {
  const char* name;
  const char* source;
  size_t size;
  size_t count;
  bool fits;
  const char* expected;
};

TEST(CopyBoundedTest, FitsOnlyWithRoomForTheTerminator) {
  // A source as long as size fails, since the terminator needs one more byte: ten bytes need
  // eleven.
  const CopyCase cases[] = {
      {"ten bytes into ten", "0123456789", 10, 10, false, nullptr},
      {"ten bytes into eleven", "0123456789", 11, 10, true, "0123456789"},
      {"count shorter than the source", "0123456789", 11, 4, true, "0123"},
      {"source shorter than the count", "abc", 8, 100, true, "abc"},
      {"empty source", "", 1, 5, true, ""},
  };
  for (const CopyCase& c : cases) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    char* result = CopyBounded(buffer, c.size, c.source, c.count);
    EXPECT_EQ(result != nullptr, c.fits) << c.name;
    if (c.fits) {
      EXPECT_STREQ(buffer, c.expected) << c.name;
    }
  }
}

TEST(CopyBoundedTest, ZeroesTheTailUpToTheLesserOfSizeAndCount) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_NE(CopyBounded(buffer, 12, "ab", 8), nullptr);
  // With length 2 and min(12, 8) = 8, bytes 2 to 7 are zeroed and byte 8 keeps its 'x'.
  for (int i = 2; i < 8; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(buffer[8], 'x');  // beyond count: untouched
}

TEST(AppendBoundedTest, RefusesWhatDoesNotFitAndLeavesTheDestination) {
  char buffer[8] = "abc";
  EXPECT_NE(AppendBounded(buffer, sizeof buffer, "defg", 100), nullptr);
  EXPECT_STREQ(buffer, "abcdefg");
  // Used 7 plus 1 reaches size 8, leaving no room for the terminator.
  EXPECT_EQ(AppendBounded(buffer, sizeof buffer, "h", 100), nullptr);
  EXPECT_STREQ(buffer, "abcdefg");
  char small[8] = "ab";
  // A count of 2 limits the source to "cd", giving 2 + 2 = 4 bytes.
  EXPECT_NE(AppendBounded(small, sizeof small, "cdefgh", 2), nullptr);
  EXPECT_STREQ(small, "abcd");
}

TEST(FormatBoundedTest, CutsAtSizeMinusOneAndSaysSo) {
  char buffer[6];
  EXPECT_EQ(FormatBounded(buffer, sizeof buffer, "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buffer, "12-ab");
  // Eight characters need nine bytes; six hold "abcde" and the terminator, and the call returns
  // -1.
  EXPECT_EQ(FormatBounded(buffer, sizeof buffer, "%s", "abcdefgh"), -1);
  EXPECT_STREQ(buffer, "abcde");
}

TEST(Utf8WideTest, RoundTripsAndReplacesInvalidInput) {
  // One character each of one to four UTF-8 bytes; the last needs a surrogate pair in UTF-16.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  auto wide = Utf8ToWide(text.c_str());
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, std::u16string(u"a\u00E9\u20AC\U0001F600"));
  auto back = WideToUtf8(wide->c_str());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);

  // The literal is split so "b" is not read as part of the \xFF escape.
  EXPECT_EQ(*Utf8ToWide("a\xFF" "b"), std::u16string(u"a\uFFFDb"));
  EXPECT_FALSE(Utf8ToWide(nullptr).has_value());
  // Empty text gives an empty string, unlike null, which gives nothing.
  EXPECT_EQ(*Utf8ToWide(""), std::u16string());
}

// Each case hits one rejection in the validator: "\xC3(" fails the second-byte range, and
// "ab\xE4\xB8" fails the length check with two of three bytes left.
TEST(Utf8Test, AcceptsWellFormedAndRefusesBrokenSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } const cases[] = {
      {"ascii", "plain text", true},
      {"two, three and four bytes", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"sequence cut by the end", "ab\xE4\xB8", false},
      {"lead byte followed by ascii", "\xC3(", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWellFormedUtf8(c.bytes), c.valid) << c.name;
  }
}

}  // namespace
