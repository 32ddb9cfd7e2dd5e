// Every Wayland call runs on one thread of its own, which also answers the compositor's requests
// for our text; callers hand it jobs and wait for them.
#include "platform/linux/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace wendrova::platform::linuxdesk {
namespace {

using namespace std::chrono_literals;

// What a text is offered as: the Wayland type first, then what XWayland's programs ask for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "STRING", "TEXT"};
// The hint that clipboard histories (KDE's and others') leave a secret out.
constexpr const char* kSecretHint = "x-kde-passwordManagerHint";
// Limits the whole read in text(), not each chunk: an owner that trickles bytes does not extend
// it.
constexpr auto kReadLimit = 2s;
// Reading every form of the user's clipboard, one after another.
constexpr auto kContentLimit = 5s;
// Upper bound for text(): 64 << 20 is 67,108,864 bytes. A text of exactly that size still passes,
// one byte more is an error.
constexpr std::size_t kMaxRead = 64u << 20;
// Types that are facts about the selection (XWayland passes some on), not a form of it.
constexpr std::string_view kNotContent[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                            "DELETE"};

// An exact, case-sensitive match against kTextTypes: "text/plain" counts, "text/html" does not.
bool is_text_type(std::string_view type) {
  return std::find(std::begin(kTextTypes), std::end(kTextTypes), type) != std::end(kTextTypes);
}

// The text of a content: its first text form.
std::optional<std::string> text_of(const ClipboardContent& content) {
  // The order of the content decides here, not the order of kTextTypes.
  for (const auto& format : content)
    if (is_text_type(format.type)) return format.bytes;
  return std::nullopt;
}

// The form a reader asking for type gets: the very type, else for a text type any text form.
const ClipboardFormat* form_for(const ClipboardContent& content, std::string_view type) {
  // With text/html and text/plain held, a request for "STRING" finds no exact match and gets the
  // text/plain bytes, while image/png gets nullptr. The result points into content, which must
  // outlive it.
  for (const auto& format : content)
    if (format.type == type) return &format;
  if (!is_text_type(type)) return nullptr;
  for (const auto& format : content)
    if (is_text_type(format.type)) return &format;
  return nullptr;
}
constexpr const char* kUnreachable = "Die Zwischenablage des Wayland-Desktops antwortet nicht.";

// Callers' threads meet the Wayland thread in two places: run() queues a job and waits for it, and
// mutex_ guards the state both sides read. The primary selection is not handled here but passed on
// to the X11 clipboard.
class WaylandClipboard : public Clipboard {
 public:
  // Takes over the display connection: the destructor disconnects it, also when start() has
  // failed.
  WaylandClipboard(wl_display* display, std::shared_ptr<Clipboard> x11)
      : display_(display), x11_(std::move(x11)) {}

  ~WaylandClipboard() override {
    {
      // The thread has to end before anything is destroyed, since it uses these objects without a
      // lock. After a failed start() there is no thread to join, and fields that were not reached
      // are still null or -1.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    // The current selection is one of the keys of offers_, so it must not be destroyed a second
    // time on its own.
    for (auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (source_ != nullptr) zwlr_data_control_source_v1_destroy(source_);
    if (device_ != nullptr) zwlr_data_control_device_v1_destroy(device_);
    if (manager_ != nullptr) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    // Comes after the proxies, because destroying them still needs the connection.
    wl_display_disconnect(display_);
    for (int fd : wake_pipe_)
      if (fd >= 0) ::close(fd);
  }

  // Finds the seat and the protocol; the thread starts only when both are there.
  std::expected<void, std::string> start() {
    // Static because libwayland keeps the pointer to the listener table instead of copying it.
    static const wl_registry_listener registry_listener = {&WaylandClipboard::on_global,
                                                           &WaylandClipboard::on_global_remove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener, this);
    // The roundtrip delivers the announced globals to on_global on this thread, which fills
    // manager_ and seat_ for the checks below.
    if (wl_display_roundtrip(display_) < 0) return std::unexpected("keine Antwort des Desktops");
    if (manager_ == nullptr) return std::unexpected("der Desktop bietet kein data-control");
    if (seat_ == nullptr) return std::unexpected("der Desktop hat keinen Sitz (wl_seat)");
    static const zwlr_data_control_device_v1_listener device_listener = {
        &WaylandClipboard::on_data_offer, &WaylandClipboard::on_selection,
        &WaylandClipboard::on_finished, &WaylandClipboard::on_primary_selection};
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    // The current selection arrives right away.
    if (wl_display_roundtrip(display_) < 0) return std::unexpected("keine Antwort des Desktops");
    // Non-blocking on both ends: event_loop() reads until the pipe is empty and would otherwise
    // hang there, and wake() must not block on a full pipe.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected("keine Pipe");
    // Started last, so the setup above can dispatch events and write the fields without sharing
    // them with another thread.
    thread_ = std::thread([this] { event_loop(); });
    return {};
  }

  std::expected<std::string, std::string> text() override {
    int read_end = -1;
    auto asked = run([&]() -> std::expected<std::string, std::string> {
      {
        // While the selection is ours the answer comes straight from own_, without a pipe through
        // the compositor.
        std::lock_guard lock(mutex_);
        if (owned_) {
          if (auto text = text_of(*own_)) return *text;
          return std::unexpected("Die Zwischenablage hält keinen Text.");
        }
      }
      if (selection_ == nullptr) return std::unexpected("Die Zwischenablage ist leer.");
      const auto& types = offers_[selection_];
      const char* type = nullptr;
      // Our order of preference wins over the owner's: an offer listing STRING before
      // text/plain;charset=utf-8 is still read as the latter.
      for (const char* wanted : kTextTypes)
        if (std::find(types.begin(), types.end(), wanted) != types.end()) {
          type = wanted;
          break;
        }
      if (type == nullptr) return std::unexpected("Die Zwischenablage hält keinen Text.");
      // The job only opens the transfer; its real result is read_end, and the empty string
      // returned below just means success.
      read_end = receive(type);
      if (read_end < 0) return std::unexpected("keine Pipe");
      return std::string();
    });
    // Returns errors, but also our own text, for which no pipe was opened and read_end is still
    // -1.
    if (!asked || read_end < 0) return asked;
    // Read here, not on the Wayland thread, which may have to serve the very request.
    auto text = read_all(read_end, kMaxRead, std::chrono::steady_clock::now() + kReadLimit);
    ::close(read_end);
    return text;
  }

  // Every form the selection offers, the text forms first so that the size budget never
  // costs the text; a form that fails or does not fit is left out.
  std::expected<ClipboardContent, std::string> content(Selection which) override {
    if (which == Selection::kPrimary) return x11_->content(which);
    std::vector<std::string> types;
    std::optional<ClipboardContent> own;
    auto listed = run([&]() -> std::expected<std::string, std::string> {
      {
        std::lock_guard lock(mutex_);
        if (owned_) {
          // Copied under the lock, so the caller gets a content of its own.
          own = *own_;
          return std::string();
        }
      }
      if (selection_ == nullptr) return std::unexpected("Die Zwischenablage ist leer.");
      // Drops the types that are no form of the content and those the owner lists twice, so that
      // no form is fetched two times.
      for (const auto& type : offers_[selection_])
        if (std::find(std::begin(kNotContent), std::end(kNotContent), type) ==
                std::end(kNotContent) &&
            std::find(types.begin(), types.end(), type) == types.end())
          types.push_back(type);
      return std::string();
    });
    if (!listed) return std::unexpected(listed.error());
    if (own) return std::move(*own);
    // Stable, so the owner's order survives within both groups: image/png, text/plain, text/html
    // becomes text/plain, image/png, text/html.
    std::stable_partition(types.begin(), types.end(), is_text_type);

    ClipboardContent out;
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + kContentLimit;
    for (const auto& type : types) {
      const bool text = is_text_type(type);
      // What earlier forms left of the budget. After a text of 1,000 bytes an image may take
      // kMaxKeptContentBytes - 1,000; a text form is measured against the full budget instead.
      const std::size_t left = total < kMaxKeptContentBytes ? kMaxKeptContentBytes - total : 0;
      // The text forms come first, so once a non-text form finds no room, none of the remaining
      // ones would either.
      if (!text && left == 0) break;
      int read_end = -1;
      auto asked = run([&]() -> std::expected<std::string, std::string> {
        read_end = receive(type.c_str());
        return std::string();
      });
      // Ends the loop but keeps what was read so far; the caller gets those forms.
      if (!asked || read_end < 0) break;
      auto bytes = read_all(read_end, text ? kMaxKeptContentBytes : left, deadline);
      ::close(read_end);
      if (!bytes) {
        // Too large for what is left, or an owner that stopped answering.
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      // Only forms that are kept count, so one that was too large leaves room for a smaller one
      // after it.
      total += bytes->size();
      out.push_back({type, "", std::move(*bytes)});
    }
    // Reached as well when types were listed but none of them could be read.
    if (out.empty()) return std::unexpected("Die Zwischenablage ist leer.");
    return out;
  }

  std::expected<void, std::string> set_content(Selection which,
                                               const ClipboardContent& content) override {
    if (which == Selection::kPrimary) return x11_->set_content(which, content);
    // An empty content has no type to offer, so it empties the clipboard instead.
    if (content.empty()) return clear();
    return offer(content, false);
  }

  std::expected<void, std::string> set_text(const std::string& text) override {
    return offer({{kPlainTextType, "", text}}, false);
  }

  // Differs from set_text() only by the added hint type, which on_send answers for a secret offer.
  std::expected<void, std::string> set_secret_text(const std::string& text) override {
    return offer({{kPlainTextType, "", text}}, true);
  }

  std::expected<void, std::string> clear() override {
    auto done = run([&]() -> std::expected<std::string, std::string> {
      // Unsets the selection whoever owns it, then releases our source if there is one. The
      // roundtrip makes sure the compositor has handled the request before the caller goes on.
      zwlr_data_control_device_v1_set_selection(device_, nullptr);
      drop_source();
      if (wl_display_roundtrip(display_) < 0) return std::unexpected(kUnreachable);
      return std::string();
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // Counts the selection events received. Compare two values to see whether the clipboard changed
  // in between; the number itself has no meaning.
  std::uint64_t sequence() override {
    std::lock_guard lock(mutex_);
    return sequence_;
  }

  std::expected<std::string, std::string> primary_text() override { return x11_->primary_text(); }
  std::expected<void, std::string> set_primary_text(const std::string& text) override {
    return x11_->set_primary_text(text);
  }
  std::expected<void, std::string> clear_primary() override { return x11_->clear_primary(); }

 private:
  using Job = std::function<std::expected<std::string, std::string>()>;

  // Offers every form under its own type, a text under every text type as well.
  std::expected<void, std::string> offer(ClipboardContent content, bool secret) {
    // Shared and const, because writers started by on_send may still be reading it after a later
    // offer has replaced own_.
    auto formats = std::make_shared<const ClipboardContent>(std::move(content));
    auto done = run([&]() -> std::expected<std::string, std::string> {
      static const zwlr_data_control_source_v1_listener source_listener = {
          &WaylandClipboard::on_send, &WaylandClipboard::on_cancelled};
      drop_source();
      source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
      zwlr_data_control_source_v1_add_listener(source_, &source_listener, this);
      // Own types first, then the text types, then the hint, each offered once. A content of
      // text/html and text/plain;charset=utf-8 ends up as those two plus text/plain, UTF8_STRING,
      // STRING and TEXT.
      std::vector<std::string> types;
      for (const auto& format : *formats) types.push_back(format.type);
      if (text_of(*formats))
        for (const char* type : kTextTypes) types.emplace_back(type);
      if (secret) types.emplace_back(kSecretHint);
      std::vector<std::string> offered;
      for (const auto& type : types) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) continue;
        zwlr_data_control_source_v1_offer(source_, type.c_str());
        offered.push_back(type);
      }
      {
        // Set before the selection is announced: a request for the bytes can arrive during the
        // roundtrip below, and on_send takes them from own_.
        std::lock_guard lock(mutex_);
        own_ = formats;
        secret_ = secret;
        owned_ = true;
      }
      zwlr_data_control_device_v1_set_selection(device_, source_);
      // Set once the compositor has seen it, so that a paste right after takes this text.
      if (wl_display_roundtrip(display_) < 0) return std::unexpected(kUnreachable);
      return std::string();
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // Wayland thread only. Takes mutex_ itself, so the caller must not hold it. From here on owned_
  // is false and readers turn to the compositor's offer.
  void drop_source() {
    if (source_ != nullptr) zwlr_data_control_source_v1_destroy(source_);
    source_ = nullptr;
    std::lock_guard lock(mutex_);
    owned_ = false;
  }

  // Runs the job on the Wayland thread and waits for it.
  std::expected<std::string, std::string> run(Job job) {
    // Shared between the waiting caller and the queued job, so it lasts until the later of the two
    // is done with it.
    struct Pending {
      bool done = false;
      std::expected<std::string, std::string> result;
    };
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mutex_);
      // Nothing would run the job any more, so fail at once instead of waiting for the timeout.
      if (stopping_ || broken_) return std::unexpected(kUnreachable);
      jobs_.push_back([this, job = std::move(job), pending] {
        // Runs without mutex_, which the jobs lock themselves. The lock is taken only to publish
        // the result.
        auto result = job();
        std::lock_guard lock(mutex_);
        pending->result = std::move(result);
        pending->done = true;
        cv_.notify_all();
      });
    }
    wake();
    std::unique_lock lock(mutex_);
    // Must not be called on the Wayland thread, which would wait here for itself until the 5
    // seconds are over. broken_ ends the wait early when the connection is lost.
    if (!cv_.wait_for(lock, 5s, [&] { return pending->done || broken_; }))
      return std::unexpected(kUnreachable);
    if (!pending->done) return std::unexpected(kUnreachable);
    return std::move(pending->result);
  }

  // The byte carries no meaning, it only makes poll() return. When the pipe is full the write
  // fails and may be ignored, as the bytes already in it wake the thread.
  void wake() {
    char byte = 1;
    if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], &byte, 1);
  }

  // Each turn sends pending requests, sleeps until the compositor or wake() has something,
  // dispatches events and then runs the queued jobs. The listeners therefore run on this thread,
  // as do the jobs.
  void event_loop() {
    for (;;) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      // Requests made by listeners and jobs sit in a client-side buffer; without the flush the
      // thread could sleep while the compositor has not seen them.
      wl_display_flush(display_);
      pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // A successful prepare_read must be paired with either a read or a cancel.
      if (fds[0].revents & POLLIN) {
        wl_display_read_events(display_);
      } else {
        wl_display_cancel_read(display_);
      }
      // The connection is gone for good: wake every waiting caller, and let later calls to run()
      // fail at once.
      if (wl_display_dispatch_pending(display_) < 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
        std::lock_guard lock(mutex_);
        broken_ = true;
        cv_.notify_all();
        return;
      }
      // Drained completely, or the next poll() would return immediately. Several wake-ups may
      // merge into one turn, which is why the whole queue is taken below.
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
        }
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        // Checked before the queue is taken, so jobs still waiting at shutdown are not run.
        if (stopping_) return;
        // Swapped out so that the jobs run without the lock; one queued meanwhile brings its own
        // wake byte and is run in the next turn.
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
    }
  }

  // A pipe the selection's owner writes the form of this type into; Wayland thread only.
  int receive(const char* type) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // Our copy of the write end is closed after the flush, because read_all() sees the end of the
    // data only when no write end is left open. The caller owns the returned read end; -1 means
    // there was no pipe.
    zwlr_data_control_offer_v1_receive(selection_, type, fds[1]);
    wl_display_flush(display_);
    ::close(fds[1]);
    return fds[0];
  }

  // Reads until the writer closes its end; zero bytes give an empty string, not an error. The
  // caller still has to close fd.
  static std::expected<std::string, std::string> read_all(
      int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[65536];
    for (;;) {
      // Rounded down to whole milliseconds, so with 0.6 ms left the read already counts as timed
      // out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::unexpected("Die Zwischenablage antwortet nicht.");
      pollfd pfd{fd, POLLIN, 0};
      // A timeout or an interrupted poll() goes back to the deadline check, which decides whether
      // to wait again.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return text;
      if (n < 0) return std::unexpected("Die Zwischenablage ließ sich nicht lesen.");
      text.append(buffer, static_cast<std::size_t>(n));
      // Checked after appending, so up to one buffer beyond the limit may be held for a moment
      // before the read is given up.
      if (text.size() > limit)
        return std::unexpected("Der Text in der Zwischenablage ist zu groß.");
    }
  }

  // ------------------------------------------------------------- listeners

  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandClipboard*>(data);
    const std::string_view which(interface);
    if (which == wl_seat_interface.name && self->seat_ == nullptr) {
      // The version bound is the smaller of what the compositor has and what this code asks for: a
      // manager announced as 3 is bound as 2, one announced as 1 stays at 1. Of several seats the
      // first is kept.
      self->seat_ = static_cast<wl_seat*>(
          wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 1u)));
    } else if (which == zwlr_data_control_manager_v1_interface.name) {
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  static void on_data_offer(void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer) {
    static const zwlr_data_control_offer_v1_listener offer_listener = {
        &WaylandClipboard::on_offer_type};
    auto* self = static_cast<WaylandClipboard*>(data);
    // Creates the entry with no types yet; on_offer_type fills it from the events that follow. The
    // listener has to be attached here, before those events are dispatched.
    self->offers_[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, self);
  }

  static void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    static_cast<WaylandClipboard*>(data)->offers_[offer].emplace_back(type);
  }

  // Removes the entry together with the proxy, so offers_ holds no destroyed offer. Null stands
  // for no selection and is ignored.
  void forget(zwlr_data_control_offer_v1* offer) {
    if (offer == nullptr) return;
    offers_.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }

  static void on_selection(void* data, zwlr_data_control_device_v1*,
                           zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    // The replaced offer is no longer of use and is released; the same offer announced again must
    // survive. A null offer means the clipboard is now empty.
    if (self->selection_ != offer) self->forget(self->selection_);
    self->selection_ = offer;
    // Only the counter needs the lock, since sequence() reads it from other threads; selection_
    // stays on this one.
    std::lock_guard lock(self->mutex_);
    ++self->sequence_;
  }

  static void on_primary_selection(void* data, zwlr_data_control_device_v1*,
                                   zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    // Primary text comes from X11, so these offers are released at once instead of piling up in
    // offers_.
    if (offer != self->selection_) self->forget(offer);
  }

  // The compositor has retired the device and it can no longer be used, so callers are failed as
  // after a lost connection.
  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::lock_guard lock(self->mutex_);
    self->broken_ = true;
    self->cv_.notify_all();
  }

  static void on_send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) {
    auto* self = static_cast<WaylandClipboard*>(data);
    std::shared_ptr<const ClipboardContent> formats;
    bool hint = false;
    {
      std::lock_guard lock(self->mutex_);
      // Taking a reference under the lock keeps this content alive even if another offer replaces
      // own_ right after.
      formats = self->own_;
      hint = self->secret_ && std::string_view(type) == kSecretHint;
    }
    // Points into the content that formats shares. Moving formats into the writer moves only the
    // reference, so form stays valid there.
    const ClipboardFormat* form = formats ? form_for(*formats, type) : nullptr;
    // A type we cannot serve still needs its fd closed, or the reader would wait for an end that
    // does not come.
    if (form == nullptr && !hint) {
      ::close(fd);
      return;
    }
    // A slow reader must not hold up the Wayland thread; the form lives as long as it writes.
    std::thread([fd, formats = std::move(formats), form, hint] {
      const std::string_view bytes = hint ? std::string_view("secret") : form->bytes;
      std::size_t at = 0;
      // One write may take only a part: of 100,000 bytes a first write of 65,536 leaves 34,464 for
      // the next turn. Closing fd afterwards tells the reader that the form is complete.
      while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }).detach();
  }

  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<WaylandClipboard*>(data);
    // A late notice for a source already replaced must not clear owned_, which by now speaks for
    // the newer one.
    if (source != self->source_) {
      zwlr_data_control_source_v1_destroy(source);
      return;
    }
    self->drop_source();
  }

  wl_display* display_;
  std::shared_ptr<Clipboard> x11_;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;

  // Wayland thread only (and start()).
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  // Null while the clipboard is empty, otherwise a key of offers_.
  zwlr_data_control_offer_v1* selection_ = nullptr;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;

  // Guards the fields from jobs_ down to sequence_; cv_ signals finished jobs and a broken
  // connection.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Once set it stays set; a lost connection is not opened again by this object.
  bool broken_ = false;
  // Whether the selection is ours. It is set together with own_, so own_ may be dereferenced while
  // this is true.
  bool owned_ = false;
  bool secret_ = false;
  std::shared_ptr<const ClipboardContent> own_;
  std::uint64_t sequence_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<Clipboard>, std::string> open_wayland_clipboard(
    std::shared_ptr<Clipboard> x11) {
  // Null selects the display named by the environment, as usual for Wayland clients.
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return std::unexpected("kein Wayland-Desktop erreichbar");
  auto clipboard = std::make_shared<WaylandClipboard>(display, std::move(x11));
  // On failure the clipboard is destroyed on return, and its destructor releases the display and
  // whatever start() had already created.
  if (auto started = clipboard->start(); !started) return std::unexpected(started.error());
  return clipboard;
}

}  // namespace wendrova::platform::linuxdesk
