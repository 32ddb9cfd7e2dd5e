// The bar's buttons without a recording to act on.
#include "bridge/bar_actions.h"

#include <gtest/gtest.h>

#include "bar/bar.h"
#include "dictation/spine_fixture.h"

namespace wendrova::bridge {
namespace {

// The fixture of the dictation tests: a Core on the headless desktop with the bar window.
using namespace wendrova::dictation;
using namespace std::chrono_literals;

class Bar : public SpineTest {};

TEST_F(Bar, ActionsWithoutARecordingDoNothing) {
  bar::show_bar_text(handle_, "info", "Hallo");
  const auto shown = bar_events().size();
  for (const char* action :
       {"pause", "resume", "finish", "allow", "Pause", "offer-no", "offer-start", "offer-notice"}) {
    run_bar_action(handle_, action, std::nullopt);
  }
  run_bar_action(handle_, "discard", std::string("1700-abc"));
  EXPECT_EQ(bar_events().size(), shown);
  EXPECT_TRUE(bar_visible());
  EXPECT_EQ(dictation_state(), core::DictationState::kIdle);

  // "offer-no" takes a shown call offer away, once.
  bar::offer_shown_at() = 42;
  run_bar_action(handle_, "offer-no", std::nullopt);
  EXPECT_FALSE(bar_visible());
  EXPECT_EQ(bar::offer_shown_at().load(), 0u);
}

}  // namespace
}  // namespace wendrova::bridge
