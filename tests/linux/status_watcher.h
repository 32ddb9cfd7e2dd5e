// A tray host of the test's own on a private session bus: it owns the StatusNotifier watcher's
// name, takes the items that register, and reads and clicks their menus as a panel would.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendrova::testing::desktop {

struct TrayItemAddress {
  std::string service;  // the item's unique bus name
  std::string path;     // its object path
};

class StatusWatcher {
 public:
  // Connects to the bus at address and owns the watcher's name before it returns.
  static std::expected<std::unique_ptr<StatusWatcher>, std::string> start(
      const std::string& address);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  // Holds the answer to each of the next `count` registrations for `delay`, as a host on a busy
  // machine may; the item is taken at once, the registering program hears of it late.
  void answer_late(int count, std::chrono::milliseconds delay);
  // Refuses each of the next `count` registrations with an error, as a host still starting
  // may; a refused item is not taken.
  void refuse(int count);
  // The first item that registered, waiting for one up to limit.
  std::optional<TrayItemAddress> wait_for_item(std::chrono::milliseconds limit);
  // How many registrations arrived so far, refused ones too (an item that registers again
  // counts again).
  std::size_t registrations();
  // How many of them were answered, with an error or not.
  std::size_t answers();
  // A string property of the item ("Id", "Title", "IconName", ...).
  std::expected<std::string, std::string> item_property(const TrayItemAddress& item,
                                                        const std::string& name);
  // The labels of the item's menu from top to bottom; a separator is "-".
  std::expected<std::vector<std::string>, std::string> menu_labels(const TrayItemAddress& item);
  // Clicks the menu entry with this label.
  std::expected<void, std::string> click(const TrayItemAddress& item, const std::string& label);

  struct State;

 private:
  explicit StatusWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wendrova::testing::desktop
