#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/gtk_desktop.h"

namespace wendrova::platform::linuxdesk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 2000;

constexpr const char* kIconDirPrefix = "wendrova-tray-";

// Whether a tray host listens on the session bus; asked once at start, with a time limit.
// The bus is the process's shared connection, which the indicator library fetches for itself
// right after: it is kept, since dropping the last reference closes it while the library's own
// request for it may still be on its way, and the item would then never register.
bool tray_host_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
      nullptr, nullptr);
  if (answer == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

// Whether the host lists an item of this connection among those registered with it; none when
// the host does not say. The indicator registers its object path, which the host lists after
// the connection's unique name.
std::optional<bool> host_lists_item_of(GDBusConnection* bus) {
  const char* own = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : nullptr;
  if (own == nullptr) return std::nullopt;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (answer == nullptr) return std::nullopt;
  GVariant* items = nullptr;
  g_variant_get(answer, "(v)", &items);
  g_variant_unref(answer);
  std::optional<bool> listed;
  if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
    const std::string_view prefix = own;
    listed = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
      const std::string_view text = entry;
      if (text.starts_with(prefix) && text.size() > prefix.size() && text[prefix.size()] == '/')
        listed = true;
    }
  }
  g_variant_unref(items);
  return listed;
}

// Image folders of earlier runs that ended without clearing theirs (killed, crashed).
void remove_folders_of_dead_runs(const std::filesystem::path& runtime) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kIconDirPrefix)) continue;
    const std::string digits = name.substr(std::string_view(kIconDirPrefix).size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// The tray icon as a StatusNotifierItem, its menu exported over the session bus. The menu
// lives in a model that any thread may change; the GTK menu follows on the UI thread.
class IndicatorTray : public Tray {
 public:
  // The program ends without running destructors, so the image folder goes when the loop ends.
  explicit IndicatorTray(GtkLoop& loop) : loop_(loop) {
    loop_.at_end([this] { remove_icon_dir(); });
  }

  ~IndicatorTray() override {
    remove_icon_dir();
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  std::expected<void, std::string> create(const std::string& id, const TrayImage& image,
                                          const std::string& tooltip,
                                          const std::vector<TrayItem>& menu) override {
    if (image.png.empty()) return std::unexpected(std::string("tray image is empty"));
    {
      std::lock_guard lock(mutex_);
      if (id_) return std::unexpected("a tray icon `" + *id_ + "` already exists");
      if (auto made = make_icon_dir(); !made) return std::unexpected(made.error());
      id_ = id;
      tooltip_ = tooltip;
      menu_ = menu;
    }
    // The indicator's own connection is this one: it is there, and ready, before it asks.
    if (bus_ == nullptr) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool host = tray_host_present(bus_);
    {
      std::lock_guard lock(mutex_);
      host_ = host;
    }
    loop_.on_ui([this, id, image, tooltip, menu] { build(id, image, tooltip, menu); });
    return {};
  }

  // Asked again until a host is there: a panel that starts with the session may come a moment
  // after the program, and the item registers with it then.
  bool has_host() override {
    {
      std::lock_guard lock(mutex_);
      if (host_ || bus_ == nullptr) return host_;
    }
    const bool host = tray_host_present(bus_);
    std::lock_guard lock(mutex_);
    host_ = host_ || host;
    return host_;
  }

  bool exists(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return id_ && *id_ == id;
  }

  std::expected<void, std::string> set_image(const std::string& id,
                                             const TrayImage& image) override {
    if (image.png.empty()) return std::unexpected(std::string("tray image is empty"));
    std::string tooltip;
    {
      std::lock_guard lock(mutex_);
      if (!id_ || *id_ != id) return std::unexpected("tray icon not found: " + id);
      tooltip = tooltip_;
    }
    loop_.on_ui([this, image, tooltip] {
      if (indicator_ == nullptr) return;
      const std::string old = icon_file_;
      auto icon = icon_for(image);
      if (!icon) return;
      app_indicator_set_icon_full(indicator_, icon->c_str(), tooltip.c_str());
      if (!old.empty() && old != icon_file_) {
        std::error_code ec;
        std::filesystem::remove(icon_dir_ / (old + ".png"), ec);
      }
    });
    return {};
  }

  std::expected<void, std::string> set_tooltip(const std::string& id,
                                               const std::string& tooltip) override {
    {
      std::lock_guard lock(mutex_);
      if (!id_ || *id_ != id) return std::unexpected("tray icon not found: " + id);
      tooltip_ = tooltip;
    }
    loop_.on_ui([this, tooltip] {
      if (indicator_ != nullptr) app_indicator_set_title(indicator_, tooltip.c_str());
    });
    return {};
  }

  std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                 const std::string& text) override {
    {
      std::lock_guard lock(mutex_);
      auto it = find(item_id);
      if (it != menu_.end()) {
        it->text = text;
      } else if (auto kept = detached_.find(item_id); kept != detached_.end()) {
        kept->second.text = text;
        return {};
      } else {
        return std::unexpected("menu item not found: " + item_id);
      }
    }
    loop_.on_ui([this, item_id, text] {
      if (auto it = widgets_.find(item_id); it != widgets_.end())
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    });
    return {};
  }

  std::expected<void, std::string> set_item_enabled(const std::string& item_id,
                                                    bool enabled) override {
    {
      std::lock_guard lock(mutex_);
      auto it = find(item_id);
      if (it == menu_.end()) return std::unexpected("menu item not found: " + item_id);
      it->enabled = enabled;
    }
    loop_.on_ui([this, item_id, enabled] {
      if (auto it = widgets_.find(item_id); it != widgets_.end())
        gtk_widget_set_sensitive(it->second, enabled);
    });
    return {};
  }

  std::optional<std::size_t> item_index(const std::string& item_id) override {
    std::lock_guard lock(mutex_);
    auto it = find(item_id);
    if (it == menu_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - menu_.begin());
  }

  std::expected<void, std::string> insert_item(std::size_t index, const TrayItem& item) override {
    {
      std::lock_guard lock(mutex_);
      if (index > menu_.size()) return std::unexpected(std::string("menu position out of range"));
      detached_.erase(item.id);
      menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(index), item);
    }
    loop_.on_ui([this, index, item] {
      if (menu_widget_ == nullptr) return;
      GtkWidget* widget = make_item(item);
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu_widget_), widget, static_cast<gint>(index));
    });
    return {};
  }

  std::expected<void, std::string> remove_item(const std::string& item_id) override {
    {
      std::lock_guard lock(mutex_);
      auto it = find(item_id);
      if (it == menu_.end()) return std::unexpected("menu item not found: " + item_id);
      detached_[item_id] = *it;
      menu_.erase(it);
    }
    loop_.on_ui([this, item_id] {
      if (auto it = widgets_.find(item_id); it != widgets_.end()) {
        gtk_widget_destroy(it->second);
        widgets_.erase(it);
      }
    });
    return {};
  }

  void set_click_handler(std::function<void(const std::string& item_id)> handler) override {
    std::lock_guard lock(mutex_);
    click_handler_ = std::move(handler);
  }

 private:
  std::vector<TrayItem>::iterator find(const std::string& item_id) {
    return std::find_if(menu_.begin(), menu_.end(),
                        [&](const TrayItem& i) { return !i.id.empty() && i.id == item_id; });
  }

  // Under the mutex. The folder for the image files, which the indicator names to the host as
  // its icon theme path.
  std::expected<void, std::string> make_icon_dir() {
    if (!icon_dir_.empty()) return {};
    const std::filesystem::path runtime = g_get_user_runtime_dir();
    remove_folders_of_dead_runs(runtime);
    auto dir = runtime / (kIconDirPrefix + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec)
      return std::unexpected("Der Ordner für das Symbol des Infobereichs ließ sich nicht anlegen.");
    icon_dir_ = dir;
    return {};
  }

  void remove_icon_dir() {
    std::filesystem::path dir;
    {
      std::lock_guard lock(mutex_);
      dir = icon_dir_;
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // UI thread. The icon the host is to show: the installed theme's icon where there is one,
  // else the PNG written under a new name (hosts keep an icon by its name).
  std::optional<std::string> icon_for(const TrayImage& image) {
    if (!image.theme_name.empty() &&
        gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), image.theme_name.c_str())) {
      return image.theme_name;
    }
    const std::string& png = image.shown_png.empty() ? image.png : image.shown_png;
    std::string name = "wendrova-" + std::to_string(++icon_serial_);
    std::ofstream out(icon_dir_ / (name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return std::nullopt;
    icon_file_ = name;
    return name;
  }

  GtkWidget* make_item(const TrayItem& item) {
    if (item.id.empty()) {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_widget_show(separator);
      return separator;
    }
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_object_set_data_full(G_OBJECT(widget), "wendrova-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
    gtk_widget_show(widget);
    widgets_[item.id] = widget;
    return widget;
  }

  static void on_activate(GtkMenuItem* widget, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "wendrova-item"));
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(tray->mutex_);
      handler = tray->click_handler_;
    }
    if (handler) handler(id);
  }

  void build(const std::string& id, const TrayImage& image, const std::string& tooltip,
             const std::vector<TrayItem>& menu) {
    // An icon that cannot be written leaves the item without one rather than without a menu.
    const std::string icon = icon_for(image).value_or("");
    // No stand-in icon in an old-style tray: without a host the item waits for one to appear,
    // and the main window has said so.
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    id_text_ = id;
    menu_widget_ = gtk_menu_new();
    g_object_ref_sink(menu_widget_);  // ours too, so that a new indicator can take it over
    for (const auto& item : menu)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget_), make_item(item));
    make_indicator(icon, tooltip);
    bool host = false;
    {
      std::lock_guard lock(mutex_);
      host = host_;
    }
    if (host) g_timeout_add_seconds(kRegisterCheckSeconds, &IndicatorTray::check_registered, this);
  }

  void make_indicator(const std::string& icon, const std::string& tooltip) {
    indicator_ =
        app_indicator_new_with_path(id_text_.c_str(), icon.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_widget_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // The indicator library fetches its bus connection and watches the host's name at the same
  // time; when the name's answer comes first it cannot reach the host and never registers
  // (GLib says "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"). A
  // host may also refuse a registration, a panel that is still starting among them, and the
  // library does not ask again. An item the host does not list while the host is there is
  // made anew, a few times. The library's own "connected" is only asked of a host that does
  // not list its items: it stays true after a refused registration.
  static gboolean check_registered(gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    if (self->rebuilds_ >= kMaxRebuilds || !tray_host_present(self->bus_)) return G_SOURCE_REMOVE;
    bool registered = false;
    if (auto listed = host_lists_item_of(self->bus_)) {
      registered = *listed;
    } else {
      gboolean connected = FALSE;
      g_object_get(self->indicator_, "connected", &connected, nullptr);
      registered = connected;
    }
    if (registered) return G_SOURCE_REMOVE;
    ++self->rebuilds_;
    std::fputs("Wendrova: Das Symbol hat sich beim Infobereich nicht angemeldet; neuer Versuch.\n",
               stderr);
    const std::string icon = app_indicator_get_icon(self->indicator_);
    const char* title = app_indicator_get_title(self->indicator_);
    const std::string tooltip = title != nullptr ? title : "";
    app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(self->indicator_);
    self->make_indicator(icon, tooltip);
    return G_SOURCE_CONTINUE;
  }

  static constexpr guint kRegisterCheckSeconds = 5;
  static constexpr int kMaxRebuilds = 3;

  GtkLoop& loop_;
  // UI thread only.
  AppIndicator* indicator_ = nullptr;
  std::string id_text_;
  int rebuilds_ = 0;
  GtkWidget* menu_widget_ = nullptr;
  std::map<std::string, GtkWidget*> widgets_;

  std::mutex mutex_;
  std::optional<std::string> id_;
  std::string tooltip_;
  std::vector<TrayItem> menu_;
  std::map<std::string, TrayItem> detached_;
  std::function<void(const std::string&)> click_handler_;
  std::filesystem::path icon_dir_;
  bool host_ = false;
  // The thread that creates the tray only; held for the process's life, see tray_host_present.
  GDBusConnection* bus_ = nullptr;
  // UI thread only.
  std::string icon_file_;
  int icon_serial_ = 0;
};

}  // namespace

std::shared_ptr<Tray> make_indicator_tray(GtkLoop& loop) {
  return std::make_shared<IndicatorTray>(loop);
}

}  // namespace wendrova::platform::linuxdesk
