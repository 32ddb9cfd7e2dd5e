/*
 * Manages the user's autostart entry and hands addresses, folders and files to the desktop. For
 * autostart, a checked name becomes a path, and the entry's text is built in memory and then moved
 * into place by a rename, so the file itself is the only state and is read afresh on each query.
 * Opening goes through a spawned xdg-open, while revealing a file tries the file manager on the
 * session bus first and falls back to opening its folder. Both helpers at the end of the namespace
 * serve the entry: one quotes its command line, the other finds the program path to put there.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/os_error.h"
#include "platform/linux/session.h"

extern char** environ;

namespace wendrova::platform::linuxdesk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryFailed = "Der Autostart-Eintrag ließ sich nicht schreiben: ";

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::expected<fs::path, std::string> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored: with XDG_CONFIG_HOME=cfg and HOME=/home/a the result is
  // /home/a/.config/autostart.
  if (config != nullptr && *config == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / ".config" / "autostart";
  return std::unexpected(std::string("Der Autostart-Ordner ist unbekannt (HOME fehlt)."));
}

// The name becomes a file name; it must stay one.
std::expected<fs::path, std::string> entry_path(const std::string& name) {
  bool ok = !name.empty() && name != "." && name != "..";
  // Read as unsigned, so the bytes of UTF-8 letters such as ü lie above 0x7F and pass; as signed
  // char they would be negative and fail the 0x20 test.
  for (unsigned char c : name) ok = ok && c >= 0x20 && c != 0x7F && c != '/';
  if (!ok) return std::unexpected("Ungültiger Name für den Autostart: „" + name + "“.");
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (name + ".desktop");
}

// A value of the file format: the string escapes, line breaks included.
std::string escape_string_value(const std::string& value) {
  // Each character is looked at once, so added backslashes are not escaped again. A raw line break
  // would end the value and start a new line of the entry.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Goes through program_path_from_link, so an entry written after a package update names the new
// program and not the "(deleted)" link text.
std::expected<std::string, std::string> own_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected("Der Pfad des Programms ist unbekannt: " +
                           base::os_error_text(ec.value()));
  return program_path_from_link(exe.string());
}

std::expected<void, std::string> write_file_atomic(const fs::path& path,
                                                   const std::string& content) {
  // Placed beside the target, because rename() cannot cross file systems; the process id keeps two
  // processes from writing to the same temporary file.
  const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(kEntryFailed + base::last_os_error_text());
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part: if 200 of 300 bytes went out, done becomes 200 and the next
    // round sends the remaining 100 from there.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Fetched before close and unlink, which may change errno.
      std::string text = base::last_os_error_text();
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(kEntryFailed + text);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string text = base::last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(kEntryFailed + text);
  }
  // Replaces an existing entry in one step, so a desktop reading it meanwhile finds the old text
  // or the whole new one, never a half.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string text = base::last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(kEntryFailed + text);
  }
  return {};
}

std::string trim(std::string text) {
  // Dropping '\r' lets entries with Windows line ends match too; getline leaves it at the end of
  // the line.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Start at login through an XDG autostart entry of the user.
class XdgAutostart : public Autostart {
 public:
  std::expected<bool, std::string> is_enabled(const std::string& name) override {
    auto path = entry_path(name);
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path);
    if (!in) {
      std::error_code ec;
      // Only a file that surely does not exist means "off". One that exists but cannot be opened,
      // or whose state cannot be found out, is reported as an error.
      if (!fs::exists(*path, ec) && !ec) return false;
      return std::unexpected("Der Autostart-Eintrag ließ sich nicht lesen: " + path->string());
    }
    // Only the main group counts; actions and other groups may repeat the keys.
    bool main_group = false;
    std::string line;
    while (std::getline(in, line)) {
      line = trim(line);
      if (line.starts_with('[')) {
        main_group = line == "[Desktop Entry]";
        continue;
      }
      if (!main_group) continue;
      // Split at the first '=', so a value may contain more of them. A comment line such as
      // "#Hidden=true" gives the key "#Hidden" and matches nothing below.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = trim(line.substr(0, eq));
      const std::string value = trim(line.substr(eq + 1));
      if (key == "Hidden" && value == "true") return false;
      if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // Neither key switched it off, so the entry's presence is enough.
    return true;
  }

  std::expected<void, std::string> enable(const std::string& name,
                                          const std::vector<std::string>& args) override {
    auto path = entry_path(name);
    if (!path) return std::unexpected(path.error());
    auto program = own_program();
    if (!program) return std::unexpected(program.error());
    std::error_code ec;
    // Folders that exist already are no error; a new user may not have an autostart folder yet.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(kEntryFailed + base::os_error_text(ec.value()));
    std::string entry = "[Desktop Entry]\n";
    entry += "Type=Application\n";
    // entry_path has already refused control characters in the name, so only backslashes can need
    // escaping here.
    entry += "Name=" + escape_string_value(name) + "\n";
    // Already quoted and escaped by desktop_exec_value; a second pass would double its
    // backslashes. TryExec takes a bare path and so gets the string escapes alone.
    entry += "Exec=" + desktop_exec_value(*program, args) + "\n";
    // Once the program is removed (its package, say), the desktop skips the entry at login.
    entry += "TryExec=" + escape_string_value(*program) + "\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    entry += "NoDisplay=false\n";
    return write_file_atomic(*path, entry);
  }

  std::expected<void, std::string> disable(const std::string& name) override {
    auto path = entry_path(name);
    if (!path) return std::unexpected(path.error());
    // A missing entry counts as success, so disabling twice is fine.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("Der Autostart-Eintrag ließ sich nicht entfernen: " +
                             base::last_os_error_text());
    }
    return {};
  }
};

// Starts xdg-open on one argument, without a shell; it must not look like an option.
std::expected<void, std::string> spawn_xdg_open(const std::string& target) {
  bool ok = !target.empty() && target.front() != '-';
  for (unsigned char c : target) ok = ok && c >= 0x20 && c != 0x7F;
  if (!ok) return std::unexpected(std::string("Diese Adresse lässt sich nicht öffnen."));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-open";
  // The target is a single argument, so spaces and shell characters in it reach xdg-open
  // unchanged. The strings need to live only until posix_spawnp returns.
  std::vector<char*> argv{program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used for the text and not errno.
  if (rc != 0) {
    return std::unexpected("Der Browser ließ sich nicht öffnen (xdg-open): " +
                           base::os_error_text(rc));
  }
  // The handler may run for a while (it can be the browser itself); it is reaped aside.
  std::thread([pid] {
    int status = 0;
    // Without this wait the ended child would stay a zombie until this program exits. The status
    // is dropped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Success means that xdg-open was started; whether it found a handler is not known here.
  return {};
}

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// Asks the desktop's file manager over the session bus to show the file selected.
bool show_item_on_bus(const std::string& file) {
  Deadline deadline(kBusTimeout);
  auto bus = connect_session_bus(deadline);
  if (!bus) return false;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  // g_filename_to_uri takes absolute paths only; for others the caller falls back to the folder.
  if (uri == nullptr) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(kBusTimeout.count()), deadline.cancellable(), &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
  // Only compared with null, as the reply was released above. An error, such as no file manager on
  // the bus, gives false and leads to the fallback.
  return reply != nullptr;
}

// Hands addresses and folders to the desktop's handlers through xdg-open; a file to the file
// manager's bus service, else its folder to xdg-open.
class XdgUrlOpener : public UrlOpener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    return spawn_xdg_open(url);
  }

  std::expected<void, std::string> open_folder(const std::string& folder) override {
    return spawn_xdg_open(folder);
  }

  std::expected<void, std::string> reveal_file(const std::string& file) override {
    std::error_code ec;
    // Checked here because a missing file would otherwise still open its folder; a directory is
    // refused as well.
    if (!fs::is_regular_file(file, ec)) return std::unexpected("Die Datei gibt es nicht: " + file);
    if (show_item_on_bus(file)) return {};
    return spawn_xdg_open(fs::path(file).parent_path().string());
  }
};

}  // namespace

// Two layers, in this order: each argument is quoted for the command line, then the whole line is
// escaped as a string of the file. The argument a$b becomes "a\$b" and is written as "a\\$b";
// reading undoes the layers in reverse.
std::string desktop_exec_value(const std::string& program, const std::vector<std::string>& args) {
  std::string exec;
  auto add = [&exec](const std::string& arg) {
    // An empty argument still adds its two quotes, so it is kept and the ones after it do not
    // shift.
    if (!exec.empty()) exec += ' ';
    exec += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      // Doubled, as in 50% written as 50%%, which the desktop turns back into one percent sign.
      if (c == '%') exec += '%';  // a field code otherwise
      exec += c;
    }
    exec += '"';
  };
  add(program);
  for (const auto& arg : args) add(arg);
  return escape_string_value(exec);
}

std::unique_ptr<Autostart> make_xdg_autostart() { return std::make_unique<XdgAutostart>(); }

std::string program_path_from_link(const std::string& link) {
  constexpr std::string_view kReplaced = " (deleted)";
  std::error_code ec;
  // The suffix stays when a file of that very name exists, since it then belongs to the name.
  // Otherwise "/usr/bin/a (deleted)", 20 characters, loses the last 10 and gives "/usr/bin/a".
  if (!link.ends_with(kReplaced) || fs::exists(link, ec)) return link;
  return link.substr(0, link.size() - kReplaced.size());
}
std::unique_ptr<UrlOpener> make_xdg_url_opener() { return std::make_unique<XdgUrlOpener>(); }

}  // namespace wendrova::platform::linuxdesk
