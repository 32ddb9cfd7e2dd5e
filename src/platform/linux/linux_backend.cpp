#include "platform/linux/linux_backend.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/linux/linux.h"
#include "platform/linux/package_owner.h"
#include "platform/linux/portal_input.h"
#include "platform/linux/session.h"
#include "platform/posix/posix.h"

namespace wendrova::platform::linuxdesk {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// On Linux an update is the program's own executable: it replaces the file this process was
// started from and starts again with the same arguments, unless the package manager put the
// file there.
std::shared_ptr<Installer> self_installer() {
  // With the error code a failed read of the link throws nothing and gives an empty path.
  std::error_code ec;
  std::filesystem::path executable =
      program_path_from_link(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends with a zero byte. For "a\0--x\0" (6 bytes) the ends are 1 and 5, giving "a"
  // and "--x"; start is then 6 and the loop stops without an extra empty argument. Empty arguments
  // in between are kept.
  for (std::size_t start = 0; start < raw.size();) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  // The check holds its own copy of the path, so it can run after this function has returned;
  // dpkg's lists are read only when it is called.
  return posix::make_executable_installer(
      executable, std::move(args), {"linux", kArch, "bin", "Linux"},
      [executable] { return installed_by_package(kDpkgAdminDir, kPackageName, executable); });
}

constexpr const char* kServicesVariable = "WENDROVA_PLATFORM_SERVICES";
// What a user does when a group of the desktop cannot open.
constexpr const char* kStartInSession = " Bitte Wendrova in der grafischen Sitzung starten.";
// Begins with a space because it is appended directly to the group's error text.
constexpr const char* kStartSoundServer =
    " Bitte den Tondienst starten: PulseAudio, oder PipeWire mit pipewire-pulse.";

// At login the program may start before the X server's services or the sound server are up
// (an autostart before pipewire-pulse): what is not there yet is tried again for this long.
constexpr std::chrono::seconds kSessionServiceWait{30};
// With 30 s in all this allows at most about 60 further tries, fewer when a try itself takes long.
constexpr std::chrono::milliseconds kSessionServicePoll{500};

// Opens with open(), and while it fails and ready() says the service may still come, tries
// again until the wait is over. A line on standard error says what the start waits for.
template <typename Open>
auto open_waiting(const char* what, Open open) -> decltype(open()) {
  // The first try comes before the message, so a service that is already up costs no pause and
  // prints nothing.
  auto opened = open();
  if (opened) return opened;
  std::fprintf(stderr, "Warte bis zu %lld Sekunden auf %s …\n",
               static_cast<long long>(kSessionServiceWait.count()), what);
  // The steady clock keeps the wait at its length even if the system time is set meanwhile.
  const auto end = std::chrono::steady_clock::now() + kSessionServiceWait;
  // Every failure is retried, whatever its text. The time is checked only between tries, so a slow
  // open() can run past the end; the caller gets the last try's error.
  while (!opened && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kSessionServicePoll);
    opened = open();
  }
  return opened;
}

// The X server of $DISPLAY answers. Without a DISPLAY nothing will come: no wait.
bool x_server_answers() {
  const char* name = std::getenv("DISPLAY");
  // True here means there is nothing to wait for, not that a server exists; the group opened next
  // reports the failure.
  if (name == nullptr || *name == '\0') return true;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

// Returns nothing even when the wait runs out, since opening the group afterwards fails with a
// text of its own.
void wait_for_x_server() {
  if (x_server_answers()) return;
  (void)open_waiting("den X-Server", []() -> std::expected<void, std::string> {
    // Turns the yes or no into the type open_waiting() tests; the error stays empty because the
    // result is dropped.
    if (x_server_answers()) return {};
    return std::unexpected(std::string());
  });
}

// Returns a view into the same characters, so it is valid only as long as the caller's text. Line
// breaks are not removed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A service of the stand-in that keeps the whole stand-in alive.
template <typename T>
std::shared_ptr<T> part_of(const std::shared_ptr<headless::HeadlessBackend>& owner, T& part) {
  // The aliasing constructor shares the owner's reference count but points at the member, which is
  // therefore never deleted by itself.
  return std::shared_ptr<T>(owner, &part);
}

}  // namespace

// Groups not named keep Linux. In "sound=headless, input=linux" the comma is at 14, so the first
// item is "sound=headless"; removing 15 characters leaves " input=linux", which is trimmed and
// ends the loop.
std::expected<ServiceChoice, std::string> parse_service_choice(std::string_view text) {
  ServiceChoice choice;
  bool seen[4] = {false, false, false, false};
  // Only a wholly blank text means the defaults. A blank item, as after the comma in
  // "sound=linux,", has no "=" and is an error.
  if (trim(text).empty()) return choice;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("Ungültiger Eintrag „" + std::string(item) + "“ in " +
                             kServicesVariable + " (erwartet: Gruppe=linux|headless).");
    }
    const std::string group(trim(item.substr(0, eq)));
    const std::string value(trim(item.substr(eq + 1)));
    // The numbers index both seen and slots below, so a new group must be added to all three in
    // the same order. Names must match exactly, including case.
    int index = group == "input"     ? 0
                : group == "sound"   ? 1
                : group == "session" ? 2
                : group == "desktop" ? 3
                                     : -1;
    if (index < 0) {
      return std::unexpected("Unbekannte Dienstgruppe „" + group + "“ in " + kServicesVariable +
                             " (input, sound, session, desktop).");
    }
    if (seen[index]) {
      return std::unexpected("Die Dienstgruppe „" + group + "“ steht in " + kServicesVariable +
                             " mehrfach.");
    }
    seen[index] = true;
    Source source;
    if (value == "linux") {
      source = Source::kLinux;
    } else if (value == "headless") {
      source = Source::kHeadless;
    } else {
      return std::unexpected("Unbekannte Quelle „" + value + "“ für „" + group + "“ in " +
                             kServicesVariable + " (linux, headless).");
    }
    Source* slots[] = {&choice.input, &choice.sound, &choice.session, &choice.desktop};
    *slots[index] = source;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return choice;
}

std::expected<std::shared_ptr<LinuxBackend>, std::string> LinuxBackend::open(
    const ServiceChoice& choice) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<LinuxBackend> backend(new LinuxBackend());
  auto& b = *backend;
  // Created even when all groups come from Linux, because stand_in() dereferences it without a
  // check.
  b.stand_in_ = std::make_shared<headless::HeadlessBackend>();
  const auto& s = b.stand_in_;
  b.files_ = posix::make_files();
  b.installer_ = self_installer();

  // GTK first: it sets its own X error handler, and the X11 group's one must sit on top of it
  // to keep the errors of its own connection.
  if (choice.desktop == Source::kLinux || choice.input == Source::kLinux) wait_for_x_server();
  if (choice.desktop == Source::kLinux) {
    auto desktop = open_desktop();
    if (!desktop) return std::unexpected(desktop.error() + kStartInSession);
    b.loop_ = desktop->loop;
    b.windows_ = desktop->windows;
    b.tray_ = desktop->tray;
    b.dialogs_ = desktop->dialogs;
    b.single_instance_ = desktop->single_instance;
  } else {
    b.loop_ = part_of<EventLoop>(s, s->loop_);
    b.windows_ = part_of<Windows>(s, s->windows_);
    b.tray_ = part_of<Tray>(s, s->tray_);
    b.dialogs_ = part_of<Dialogs>(s, s->dialogs_);
    // The headless backend holds this service through a pointer, unlike its other services, hence
    // the dereference.
    b.single_instance_ = part_of<SingleInstance>(s, *s->single_instance_);
  }

  if (choice.input == Source::kLinux) {
    auto x11 = open_x11();
    if (!x11)
      return std::unexpected("Die Eingabedienste (X11) sind nicht verfügbar: " + x11.error() +
                             kStartInSession);
    // XWayland's grabs and keys reach only its own windows: the portals take over there.
    if (wayland_session()) *x11 = open_portals(*x11);
    // On Wayland hotkeys, keys and foreground are one portal object seen through three interfaces,
    // while the keyboard layout still comes from X11.
    b.hotkeys_ = x11->hotkeys;
    b.keyboard_ = x11->keyboard;
    b.keys_ = x11->keys;
    b.clipboard_ = x11->clipboard;
    b.foreground_ = x11->foreground;
  } else {
    b.hotkeys_ = part_of<HotKeys>(s, s->hotkeys_);
    b.keyboard_ = part_of<KeyboardLayout>(s, s->keyboard_);
    b.keys_ = part_of<KeyInjector>(s, s->keys_);
    b.clipboard_ = part_of<Clipboard>(s, s->clipboard_);
    b.foreground_ = part_of<Foreground>(s, s->foreground_);
  }

  if (choice.sound == Source::kLinux) {
    // Blocks the calling thread for the length of the wait when no sound server answers.
    auto pulse = open_waiting("den Tondienst (PulseAudio)", open_pulse);
    if (!pulse) return std::unexpected(pulse.error() + kStartSoundServer);
    b.audio_ = pulse->audio;
    b.volume_ = pulse->volume;
  } else {
    b.audio_ = part_of<Audio>(s, s->audio_);
    b.volume_ = part_of<Volume>(s, s->volume_);
  }

  if (choice.session == Source::kLinux) {
    auto session = open_session();
    b.system_ = session.system;
    b.protector_ = session.protector;
    b.autostart_ = session.autostart;
    b.urls_ = session.urls;
  } else {
    b.system_ = part_of<System>(s, s->system_);
    b.protector_ = part_of<Protector>(s, s->protector_);
    b.autostart_ = part_of<Autostart>(s, s->autostart_);
    b.urls_ = part_of<UrlOpener>(s, s->urls_);
  }

  return backend;
}

std::expected<std::shared_ptr<Backend>, std::string> linux_backend_from_environment() {
  const char* text = std::getenv(kServicesVariable);
  // An unset variable is read like an empty one; a string_view must not be built from a null
  // pointer.
  auto choice = parse_service_choice(text != nullptr ? text : "");
  if (!choice) return std::unexpected(choice.error());
  auto backend = LinuxBackend::open(*choice);
  if (!backend) return std::unexpected(backend.error());
  return std::shared_ptr<Backend>(std::move(*backend));
}

// Overrides even an explicit "sound=linux" or "desktop=linux" but leaves the session as chosen.
// Pasting does not force Linux input: "input=headless" stays headless.
ServiceChoice console_services(ServiceChoice chosen, bool pastes) {
  chosen.desktop = Source::kHeadless;
  chosen.sound = Source::kHeadless;
  if (!pastes) chosen.input = Source::kHeadless;
  return chosen;
}

std::expected<std::shared_ptr<Backend>, std::string> console_backend_from_environment(bool pastes) {
  const char* text = std::getenv(kServicesVariable);
  auto choice = parse_service_choice(text != nullptr ? text : "");
  if (!choice) return std::unexpected(choice.error());
  auto backend = LinuxBackend::open(console_services(*choice, pastes));
  if (!backend) {
    // With desktop and sound headless and a session that cannot fail, only the X11 input can have
    // failed here, so its text gives way to one that names the option.
    if (pastes && choice->input == Source::kLinux) {
      return std::unexpected(std::string(
          "Zum Einfügen braucht „--einfuegen“ eine X11-Sitzung, aber kein X-Server ist erreichbar "
          "(DISPLAY). Bitte in der Desktop-Sitzung starten, oder ohne „--einfuegen“: dann geht "
          "der Text nur auf die Ausgabe."));
    }
    return std::unexpected(backend.error());
  }
  return std::shared_ptr<Backend>(std::move(*backend));
}

}  // namespace wendrova::platform::linuxdesk
