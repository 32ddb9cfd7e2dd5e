// POSIX implementations shared by the Linux and the headless backends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/installer.h"
#include "platform/system.h"

namespace wendrova::platform::posix {

std::unique_ptr<Files> make_files();
// The process's real environment, id and locale; os_version from uname.
std::unique_ptr<System> make_system();
// Ends this process at once, as a kill from outside would (SIGKILL): no handler, no clean-up.
[[noreturn]] void end_abruptly();
// A local-socket single instance in $XDG_RUNTIME_DIR (or the temporary folder).
std::unique_ptr<SingleInstance> make_single_instance(EventLoop& loop);
// The XDG download folder for an environment: XDG_DOWNLOAD_DIR, else the entry in
// user-dirs.dirs of the configuration folder, else ~/Downloads; none without a home folder.
std::optional<std::string> xdg_downloads_dir(
    const std::function<std::optional<std::string>(const std::string&)>& env);
// The locale of the user's regional formats (dates, numbers, money), which may differ from the
// language: LC_ALL, then LC_TIME, LC_NUMERIC, LC_MONETARY, then LANG; the first that is set and
// not empty. Empty when none is.
std::string regional_locale(
    const std::function<std::optional<std::string>(const std::string&)>& env);
// Updates that are a new executable for the file at `executable`; restart starts it with args.
// `managed_by_package`, asked before each install, says whether the system's package manager
// owns the file; such a file is never replaced (kNotReplaceable), whatever its permissions.
std::unique_ptr<Installer> make_executable_installer(std::filesystem::path executable,
                                                     std::vector<std::string> args,
                                                     PackageKind kind,
                                                     std::function<bool()> managed_by_package = {});

// A demangled symbol as stack texts show it: no parameter lists, qualifiers or return type, and
// a lambda's call operator as "{closure#N}" of the function it belongs to.
std::string short_symbol(std::string_view demangled);
// A fault record as the fault handler writes it; none when it is incomplete or malformed.
std::optional<NativeFault> parse_fault_record(std::string_view text);

}  // namespace wendrova::platform::posix
