// The tray item on a real session bus when the panel's tray host is not ready as the program
// starts: a host that appears only after the program gave up waiting for it, one that answers
// the registration late, and one that refuses it at first. Each time the panel ends with an
// active item whose menu ends the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "linux/status_watcher.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::testing::desktop::tray_host_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kQuit = "Wendrova beenden";

class TrayHost : public DesktopTest {
 protected:
  void start(bool host_at_start) {
    DesktopNeeds needs;
    needs.tray_host = host_at_start;
    start_desktop(needs);
  }

  bool said(const Process& program, const std::string& text) {
    return read_file(program.err_path()).find(text) != std::string::npos;
  }

  // The panel's view of the item: active, with the program's menu, whose last entry ends it.
  void expect_item_that_ends_the_program(StatusWatcher& watcher, Process& program) {
    auto item = watcher.wait_for_item(kProgramLimit);
    ASSERT_TRUE(item) << "no tray item registered\n" << read_file(program.err_path());
    EXPECT_EQ(watcher.item_property(*item, "Status"), "Active");
    auto labels = watcher.menu_labels(*item);
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_NE(std::find(labels->begin(), labels->end(), kQuit), labels->end());
    ASSERT_TRUE(watcher.click(*item, kQuit));
    auto result = program.wait(kProgramLimit);
    EXPECT_FALSE(result.timed_out) << "the menu's quit did not end the program\n" << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
};

TEST_F(TrayHost, AHostThatAppearsAfterTheProgramGaveUpWaitingGetsTheItem) {
  start(false);
  if (!desktop_started()) return;
  Process program(program_, {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] { return said(program, "Kein Infobereich gefunden") || !process_alive(program.pid()); },
      kProgramLimit))
      << read_file(program.err_path());
  ASSERT_TRUE(process_alive(program.pid())) << read_file(program.err_path());
  auto watcher = StatusWatcher::start(bus_->address);
  ASSERT_TRUE(watcher) << watcher.error();
  expect_item_that_ends_the_program(**watcher, program);
}

// The program looks again a few seconds after its start whether its item is there; a host that
// holds its answer past that look has the item all the same, and the answer still reaches it.
TEST_F(TrayHost, AHostThatAnswersTheRegistrationLateKeepsTheItem) {
  start(true);
  if (!desktop_started()) return;
  watcher_->answer_late(1, 8s);
  Process program(program_, {"wendrova"}, program_env());
  ASSERT_TRUE(wait_until(
      [&] {
        return (watcher_->registrations() >= 1 &&
                watcher_->answers() == watcher_->registrations()) ||
               !process_alive(program.pid());
      },
      kProgramLimit))
      << read_file(program.err_path());
  ASSERT_TRUE(process_alive(program.pid())) << read_file(program.err_path());
  expect_item_that_ends_the_program(*watcher_, program);
}

// A host that refuses the first registration (a panel still starting): the program makes its
// item anew, and the new one is what the panel shows.
TEST_F(TrayHost, AnItemTheHostRefusedIsMadeAnewAndTheNewOneShows) {
  start(true);
  if (!desktop_started()) return;
  watcher_->refuse(1);
  Process program(program_, {"wendrova"}, program_env());
  ASSERT_TRUE(
      wait_until([&] { return said(program, "neuer Versuch") || !process_alive(program.pid()); },
                 kProgramLimit))
      << read_file(program.err_path());
  ASSERT_TRUE(process_alive(program.pid())) << read_file(program.err_path());
  expect_item_that_ends_the_program(*watcher_, program);
  EXPECT_GE(watcher_->registrations(), 2u);
}

}  // namespace
}  // namespace wendrova::testing::desktop::tray_host_test
