/*
 * Lets the user pick one existing file through GTK's file chooser and hands back its path. A call
 * from any thread is carried to the UI thread, where the dialog is built, run and destroyed, while
 * the caller blocks until the user answers. An empty result stands alike for a cancelled dialog,
 * an unusable choice and an event loop that has ended.
 */
#include <cctype>
#include <filesystem>

#include "platform/linux/gtk_desktop.h"

namespace wendrova::platform::linuxdesk {
namespace {

// "*.[tT][xX][tT]": GTK's patterns care about case, the user's file names do not.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // Unsigned, since isalpha and its kin are undefined for negative values, which a plain char may
  // hold for non-ASCII bytes. Only letters become a pair: "mp3" gives "*.[mM][pP]3".
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// GTK's own file chooser, modal over the owner window, run on the UI thread.
class GtkDialogs : public Dialogs {
 public:
  GtkDialogs(GtkLoop& loop, WebWindows& windows) : loop_(loop), windows_(windows) {}

  std::optional<std::string> pick_file(const std::string& title,
                                       const std::vector<FileFilter>& filters,
                                       const std::string& owner_window) override {
    std::optional<std::string> chosen;
    // Capturing by reference holds only because this call returns after the job has run, or
    // without it ever being queued.
    bool ran = loop_.run_on_ui_and_wait([&] { chosen = run_dialog(title, filters, owner_window); });
    if (!ran) return std::nullopt;
    return chosen;
  }

 private:
  std::optional<std::string> run_dialog(const std::string& title,
                                        const std::vector<FileFilter>& filters,
                                        const std::string& owner_window) {
    // Looked up here rather than in pick_file because gtk_window may only be called on the UI
    // thread. Without an owner the dialog has no parent.
    GtkWindow* owner = owner_window.empty() ? nullptr : windows_.gtk_window(owner_window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_OPEN, "_Abbrechen", GTK_RESPONSE_CANCEL,
        "_Öffnen", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& extension : f.extensions)
        gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
      // The chooser takes over the filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(chooser); file != nullptr) {
        std::error_code ec;
        // With ec, a file that vanished meanwhile or cannot be examined counts as not chosen
        // instead of throwing.
        if (std::filesystem::is_regular_file(file, ec)) chosen = file;
        g_free(file);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  GtkLoop& loop_;
  WebWindows& windows_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(GtkLoop& loop, WebWindows& windows) {
  return std::make_shared<GtkDialogs>(loop, windows);
}

}  // namespace wendrova::platform::linuxdesk
