// Menu language choice from "PlatformLang" against the two string packages.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/KitFakes.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"

namespace {

// Checks how GetBestLanguage picks from a supported list. Wanted languages are tried in order,
// each shortened at its last "-" until it is a prefix of a supported one; otherwise the first
// supported language wins. The result is a pool copy the caller must free, or TearDown reports a
// leak.
class BestLanguage : public kit_fakes::KitTest {
 protected:
  std::string Choose(const CHAR8 *Supported, const CHAR8 *Wanted) {
    const CHAR8 *Languages[] = {Wanted, nullptr};
    CHAR8 *Best = GetBestLanguage(Supported, Languages);
    if (Best == nullptr) {
      return "(null)";
    }
    std::string Result(Best);
    FreePool(Best);
    return Result;
  }
};

struct LanguageCase {
  const CHAR8 *PlatformLang;
  const char *Expected;
};

// "fr-CA" is cut to "fr", which begins fr-FR; "fr-FR-x-y" needs two cuts. "FR-FR" falls back to
// en-US because case counts.
constexpr LanguageCase kCases[] = {
    {"fr-FR", "fr-FR"}, {"fr", "fr-FR"},    {"fr-CA", "fr-FR"}, {"en-US", "en-US"}, {"en-GB", "en-US"},
    {"de-DE", "en-US"}, {"FR-FR", "en-US"}, {"", "en-US"},      {"fr-FR-x-y", "fr-FR"},
};

TEST_F(BestLanguage, PrefixRuleThenFirstSupported) {
  for (const LanguageCase &Case : kCases) {
    EXPECT_EQ(Choose("en-US;fr-FR", Case.PlatformLang), Case.Expected) << "PlatformLang \"" << Case.PlatformLang << "\"";
  }
}

TEST_F(BestLanguage, CutsWholeSubtagsNotCharacters) {
  // "en-GBR" cut at its last "-" is "en", which first matches en-US; a cut
  // one character at a time would stop at "en-GB" and pick en-GBX.
  EXPECT_EQ(Choose("en-US;en-GBX", "en-GBR"), "en-US");
}

TEST_F(BestLanguage, EarlierWantedLanguageWinsAndNoneFallsBack) {
  // "de-DE" matches nothing, then "fr-CA" wins as fr-FR: order beats the exact match of the later
  // "en-US".
  const CHAR8 *Wanted[] = {"de-DE", "fr-CA", "en-US", nullptr};
  CHAR8 *Best = GetBestLanguage("en-US;fr-FR", Wanted);
  ASSERT_NE(Best, nullptr);
  EXPECT_STREQ(Best, "fr-FR");
  FreePool(Best);

  const CHAR8 *None[] = {nullptr};
  Best = GetBestLanguage("en-US;fr-FR", None);
  ASSERT_NE(Best, nullptr);
  EXPECT_STREQ(Best, "en-US");
  FreePool(Best);

  EXPECT_EQ(GetBestLanguage(nullptr, Wanted), nullptr);
  EXPECT_EQ(GetBestLanguage("", Wanted), nullptr);
}

TEST_F(BestLanguage, NoMemoryGivesNull) {
  kit_fakes::State().PoolLimit = 0;
  EXPECT_EQ(Choose("en-US;fr-FR", "fr-FR"), "(null)");
}

}  // namespace
