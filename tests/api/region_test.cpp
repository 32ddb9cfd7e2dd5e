/*
 * Checks how the user's region is recognised as Swiss and when a stored Swiss node may be used for
 * dictation. Locale names are judged first on their own, then as picked from a test variable, the
 * system locale or a set of environment variables. The last test plants an install record and asks
 * for the dictation base, which needs a matching server, both flags and an acceptable scheme.
 */
#include "api/region.h"

#include <gtest/gtest.h>

#include <map>

#include "api_test_support.h"
#include "platform/headless/headless.h"
#include "platform/posix/posix.h"
#include "support/support.h"

namespace wendrova::api {
namespace {

using testing::write_file;

TEST(SwissRegion, LocaleNames) {
  // CH and LI count in either case, but only as a region after the language, so a bare "CH" does
  // not. A well-formed rg value beats the region in the name: en_CH with dezzzz is false. A
  // malformed one such as 1x is ignored, and de-CH stays true. Text after the dot is the character
  // set and never a region.
  const std::pair<const char*, bool> cases[] = {
      {"de-CH", true},
      {"fr-CH", true},
      {"it-CH", true},
      {"rm-CH", true},
      {"de-LI", true},
      {"sr-Latn-CH", true},
      {"en-001-CH", true},
      {"de_CH.UTF-8", true},
      {"en_US@rg=chzzzz", true},
      {"en_CH@rg=dezzzz", false},
      {"de_DE@rg=lizzzz", true},
      {"de-CH@rg=1x", true},
      {"de-DE@rg=c1", false},
      {"de", false},
      {"CH", false},
      {"zh-Hant-TW", false},
      {"de-DE", false},
      {"de-AT", false},
      {"en-US", false},
      {"fr-FR", false},
      {"", false},
      {"de-DE.CH", false},
      {"de-c1-CH", true},
      {"DE_li", true},
  };
  for (const auto& [name, swiss] : cases) {
    EXPECT_EQ(swiss_region_from_locale(name), swiss) << name;
  }
}

TEST(SwissRegion, TestVariableReplacesTheLocaleEvenWhenEmpty) {
  auto& hl = platform::headless::install();
  hl.system_.set_locale("de-CH");
  hl.system_.set_env("PARLENDO_TEST_REGION", std::nullopt);
  EXPECT_TRUE(swiss_region_now());
  // Set but empty is not the same as unset: the empty name replaces de-CH and has no region, so
  // the answer turns false.
  hl.system_.set_env("PARLENDO_TEST_REGION", "");
  EXPECT_FALSE(swiss_region_now());
  hl.system_.set_env("PARLENDO_TEST_REGION", "de_DE.UTF-8");
  EXPECT_FALSE(swiss_region_now());
  // Not valid Unicode: the locale decides.
  hl.system_.set_env("PARLENDO_TEST_REGION", std::string("de-\xff"));
  EXPECT_TRUE(swiss_region_now());
  hl.system_.set_env("PARLENDO_TEST_REGION", std::nullopt);
  // With the variable unset again the system locale decides, and an empty one is not Swiss.
  hl.system_.set_locale("");
  EXPECT_FALSE(swiss_region_now());
}

// On Linux the region is that of the user's formats, not of the language.
TEST(SwissRegion, TheFormatsLocaleOfTheEnvironmentDecides) {
  using Env = std::map<std::string, std::string>;
  // LC_ALL beats LC_TIME, LC_TIME beats LANG, and LC_NUMERIC beats LC_MONETARY; LANG is used when
  // no format variable is set. LC_MESSAGES has no say, as it concerns the language. An empty value
  // counts as unset, so empty LC_ALL and LC_TIME fall through to LANG.
  const std::pair<Env, bool> cases[] = {
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_CH.UTF-8"}}, true},
      {{{"LANG", "de_CH.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}}, false},
      {{{"LANG", "de_CH.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_CH.UTF-8"}}, false},
      {{{"LANG", "en_US.UTF-8"}, {"LC_NUMERIC", "fr_CH.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MONETARY", "de_LI.UTF-8"}}, true},
      {{{"LC_NUMERIC", "de_DE.UTF-8"}, {"LC_MONETARY", "de_CH.UTF-8"}}, false},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_TIME", "de_CH.UTF-8"}}, false},
      {{{"LC_ALL", "it_CH.UTF-8"}, {"LANG", "en_US.UTF-8"}}, true},
      {{{"LC_ALL", ""}, {"LC_TIME", ""}, {"LANG", "de_CH.UTF-8"}}, true},
      {{}, false},
  };
  // The lookup reads the map instead of the process environment, so the machine running the test
  // cannot influence the result.
  for (const auto& [env, swiss] : cases) {
    const std::string name =
        platform::posix::regional_locale([&](const std::string& key) -> std::optional<std::string> {
          auto found = env.find(key);
          if (found == env.end()) return std::nullopt;
          return found->second;
        });
    std::string shown;
    for (const auto& [key, value] : env) shown += key + "=" + value + " ";
    EXPECT_EQ(swiss_region_from_locale(name), swiss) << shown << "-> " << name;
  }
}

class DictateBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    store_ = plain_install_store(dir_.path());
  }
  // node_json is inserted as raw JSON, so a case can store null as well as a string; string cases
  // must bring their own quotes.
  void store_node(const std::string& server, const std::string& node_json) {
    write_file(dir_ / "install.json", R"({"installId":"i","token":"t","server":")" + server +
                                          R"(","swiss":)" + node_json + "}");
  }
  testing::TempDir dir_;
  InstallStore store_;
};

TEST_F(DictateBaseTest, StoredNodeIsCleanedAndOnlyUsedWithRegionSettingAndSafeScheme) {
  struct Case {
    const char* base;
    const char* node_json;
    std::optional<std::string> expected;
  };
  // Outer whitespace and trailing slashes are removed, and a node with nothing left counts as
  // none. An inner path such as /v2 stays. The scheme is compared without regard to case, but
  // returned as it was written.
  const Case cases[] = {
      {"https://api", R"("  https://ch.node//  ")", "https://ch.node"},
      {"https://api", R"("https://ch.node/v2/")", "https://ch.node/v2"},
      {"https://api", R"("///")", std::nullopt},
      {"https://api", R"("   ")", std::nullopt},
      {"https://api", "null", std::nullopt},
      // The credential and the audio only go to a secure address...
      {"https://api", R"("http://ch.node")", std::nullopt},
      {"https://api", R"("ftp://ch.node")", std::nullopt},
      {"https://api", R"("ch.node")", std::nullopt},
      {"https://api", R"("file:///etc/passwd")", std::nullopt},
      {"https://api", R"("HTTPS://ch.node")", "HTTPS://ch.node"},
      // ...or to plain http when the API itself is reached that way.
      {"http://127.0.0.1:5", R"("http://127.0.0.1:6/")", "http://127.0.0.1:6"},
  };
  for (const auto& c : cases) {
    // Stored under the base of the case itself, so the server always matches and only the node
    // decides.
    store_node(c.base, c.node_json);
    EXPECT_EQ(swiss::dictate_base(c.base, store_, true, true), c.expected) << c.node_json;
  }

  store_node("https://api", R"("https://ch.node")");
  // From here the node is a good one, and one condition at a time is broken: each flag, the
  // server, and finally the record itself.
  EXPECT_EQ(swiss::dictate_base("https://api", store_, false, true), std::nullopt);
  EXPECT_EQ(swiss::dictate_base("https://api", store_, true, false), std::nullopt);
  EXPECT_EQ(swiss::dictate_base("https://other", store_, true, true), std::nullopt);
  std::filesystem::remove(dir_ / "install.json");
  EXPECT_EQ(swiss::dictate_base("https://api", store_, true, true), std::nullopt);
}

}  // namespace
}  // namespace wendrova::api
