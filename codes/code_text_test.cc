/*
 * Checks QemCodeText against fixed expectations. The same number is shown to resolve by family,
 * and unknown codes and families are shown to fall back to their two generic texts. A scan over a
 * window of codes in each family also confirms that no two known codes share a text.
 */
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qem/qem_codes.h"

namespace {

// One expected lookup: the family and code passed in, and the exact text that must come back.
struct Case {
  int32_t family;
  int32_t code;
  const char* expected;
};

// The same numbers mean different things in different families: the text follows the family.
TEST(CodeTextTest, TextFollowsTheFamily) {
  const Case cases[] = {
      {kQemCodeFamilyService, 8, "buffer too small for the value"},
      {kQemCodeFamilyCache, 8, "no pointer to the array to free"},
      {kQemCodeFamilyPCD, 8, "no such row"},
      {kQemCodeFamilyPCF, 8, "unknown code"},
      {kQemCodeFamilyService, 6, "absent or invalid argument"},
      {kQemCodeFamilyPCF, 6, "file cannot be read, or text cannot be saved"},
      {kQemCodeFamilyService, -16, "unexpected failure"},
      {kQemCodeFamilyCache, 0x207, "sub-domain or key not found"},
      {kQemCodeFamilyCache, 770, "document file cannot be opened, locked or read"},
      {kQemCodeFamilyPCF, 255, "flag not set"},
      {kQemCodeFamilyPCD, 14, "database busy"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(QemCodeText(c.family, c.code), c.expected)
        << "family " << c.family << " code " << c.code;
  }
}

// Extreme values such as INT32_MIN and INT32_MAX must still reach the fallback texts. Family 0 is
// assumed here to match no family constant.
TEST(CodeTextTest, UnknownCodesAndFamiliesStillGetAText) {
  const Case cases[] = {
      {kQemCodeFamilyService, 1, "unknown code"},
      {kQemCodeFamilyCache, -1, "unknown code"},
      {kQemCodeFamilyPCD, INT32_MAX, "unknown code"},
      {0, 0, "unknown code family"},
      {INT32_MIN, 4, "unknown code family"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(QemCodeText(c.family, c.code), c.expected)
        << "family " << c.family << " code " << c.code;
  }
}

// Within a family no two known codes share a text, so a message always tells them apart.
TEST(CodeTextTest, KnownCodesOfAFamilyHaveDistinctTexts) {
  const int32_t families[] = {kQemCodeFamilyService, kQemCodeFamilyCache, kQemCodeFamilyPCF,
                              kQemCodeFamilyPCD};
  for (int32_t family : families) {
    std::set<std::string> seen;
    // Only codes from -32 to 2047 are scanned, so a known code outside this window is not compared
    // with the others.
    for (int32_t code = -32; code < 2048; ++code) {
      const char* text = QemCodeText(family, code);
      ASSERT_NE(text, nullptr);
      // The fallback text repeats for every unmatched code, so it is skipped rather than counted
      // as a duplicate.
      if (std::strcmp(text, "unknown code") == 0) continue;
      EXPECT_TRUE(seen.insert(text).second) << "family " << family << " code " << code;
    }
    // Requiring at least ten distinct texts makes sure the window actually reached each table.
    // Otherwise a scan that saw only fallbacks would pass with nothing compared.
    EXPECT_GE(seen.size(), 10u) << "family " << family;
  }
}

}  // namespace
