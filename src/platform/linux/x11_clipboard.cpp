// The CLIPBOARD and PRIMARY selections: reading another owner's text, owning and serving our
// own.
#include <X11/Xatom.h>

#include <algorithm>
#include <climits>

#include "base/utf8.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_keys.h"

namespace wendrova::platform::linuxdesk {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(1);
constexpr char kUnreachable[] = "Zwischenablage nicht erreichbar.";
constexpr char kNoText[] = "Die Zwischenablage enthält keinen Text.";
constexpr char kTooLarge[] = "Der Text ist zu lang für die Zwischenablage.";
// Room for the request header of ChangeProperty.
constexpr std::size_t kRequestHeaderBytes = 64;

// STRING is Latin-1; what it cannot hold becomes '?', as other owners do.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (char32_t c : base::decode_utf8(text)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

std::size_t X11Desktop::max_property_bytes() {
  long units = XExtendedMaxRequestSize(display_);
  if (units == 0) units = XMaxRequestSize(display_);
  return static_cast<std::size_t>(units) * 4 - kRequestHeaderBytes;
}

std::expected<std::optional<std::string>, std::string> X11Desktop::convert_selection(
    std::unique_lock<std::mutex>& lock, Atom selection, Atom target,
    std::chrono::steady_clock::time_point deadline) {
  XDeleteProperty(display_, window_, atoms_[kReplyProperty]);
  selection_reply_.reset();
  XConvertSelection(display_, selection, target, atoms_[kReplyProperty], window_, CurrentTime);
  XFlush(display_);
  bool answered = selection_cv_.wait_until(lock, deadline, [&] {
    return selection_reply_ && selection_reply_->target == target &&
           selection_reply_->selection == selection;
  });
  if (!answered) return std::unexpected(std::string(kUnreachable));
  if (selection_reply_->property == None) return std::optional<std::string>();

  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window_, atoms_[kReplyProperty], 0, LONG_MAX / 4, True,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success)
    return std::unexpected(std::string(kUnreachable));
  std::optional<std::string> text;
  bool too_large = type == atoms_[kIncr];
  if (data != nullptr && format == 8 && !too_large) {
    std::string_view bytes(reinterpret_cast<const char*>(data), count);
    if (type == atoms_[kUtf8String]) {
      if (base::is_valid_utf8(bytes)) text = std::string(bytes);
    } else if (type == XA_STRING) {
      text = latin1_to_utf8(bytes);
    } else if (type == atoms_[kCompoundText] && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x80;
               })) {
      text = std::string(bytes);
    }
  }
  if (data != nullptr) XFree(data);
  // Texts that big come in pieces; we do not take them in.
  if (too_large) return std::unexpected(std::string("Der Text in der Zwischenablage ist zu groß."));
  return text;
}

X11Desktop::Selection* X11Desktop::owned_selection(Atom selection) {
  if (selection == atoms_[kClipboard]) return &clipboard_;
  if (selection == XA_PRIMARY) return &primary_;
  return nullptr;
}

std::expected<std::string, std::string> X11Desktop::read_selection(Atom selection) {
  std::lock_guard one_at_a_time(read_mutex_);
  Lock lock(*this);
  const Selection& ours = *owned_selection(selection);
  Window owner = XGetSelectionOwner(display_, selection);
  if (owner == window_ && ours.owned) return ours.text;
  if (owner == None || owner == window_) return std::unexpected(std::string(kNoText));
  auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  for (Atom target : {atoms_[kUtf8String], Atom(XA_STRING), atoms_[kText]}) {
    auto converted = convert_selection(lock.inner(), selection, target, deadline);
    if (!converted) return std::unexpected(converted.error());
    if (*converted) return std::move(**converted);
  }
  return std::unexpected(std::string(kNoText));
}

std::expected<void, std::string> X11Desktop::own_selection(Atom selection, const std::string& text,
                                                           bool secret) {
  Lock lock(*this);
  if (text.size() > max_property_bytes()) return std::unexpected(std::string(kTooLarge));
  Selection& ours = *owned_selection(selection);
  ours.since = NextRequest(display_);
  XSetSelectionOwner(display_, selection, window_, CurrentTime);
  if (XGetSelectionOwner(display_, selection) != window_)
    return std::unexpected(std::string(kUnreachable));
  ours.owned = true;
  ours.text = text;
  ours.secret = secret;
  if (selection == atoms_[kClipboard]) ++sequence_;
  return {};
}

std::expected<void, std::string> X11Desktop::give_up_selection(Atom selection) {
  Lock lock(*this);
  XSetSelectionOwner(display_, selection, None, CurrentTime);
  if (XGetSelectionOwner(display_, selection) != None)
    return std::unexpected(std::string(kUnreachable));
  Selection& ours = *owned_selection(selection);
  ours.owned = false;
  ours.text.clear();
  if (selection == atoms_[kClipboard]) ++sequence_;
  return {};
}

std::expected<std::string, std::string> X11Desktop::text() {
  return read_selection(atoms_[kClipboard]);
}

std::expected<void, std::string> X11Desktop::set_text(const std::string& text) {
  return own_selection(atoms_[kClipboard], text, false);
}

std::expected<void, std::string> X11Desktop::set_secret_text(const std::string& text) {
  return own_selection(atoms_[kClipboard], text, true);
}

std::expected<void, std::string> X11Desktop::clear() {
  return give_up_selection(atoms_[kClipboard]);
}

std::uint64_t X11Desktop::sequence() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::expected<std::string, std::string> X11Desktop::primary_text() {
  return read_selection(XA_PRIMARY);
}

std::expected<void, std::string> X11Desktop::set_primary_text(const std::string& text) {
  return own_selection(XA_PRIMARY, text, false);
}

std::expected<void, std::string> X11Desktop::clear_primary() {
  return give_up_selection(XA_PRIMARY);
}

void X11Desktop::handle_selection_request(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients from before ICCCM 2 name no property.
  Atom property = request.property != None ? request.property : request.target;

  const Selection* ours = owned_selection(request.selection);
  if (ours != nullptr && request.owner == window_ && ours->owned) {
    if (request.target == atoms_[kTargets]) {
      Atom targets[] = {atoms_[kTargets], atoms_[kUtf8String], XA_STRING, atoms_[kText],
                        atoms_[kPasswordHint]};
      const int count = static_cast<int>(std::size(targets)) - (ours->secret ? 0 : 1);
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets), count);
      reply.property = property;
    } else if (request.target == atoms_[kPasswordHint] && ours->secret) {
      static constexpr char kSecret[] = "secret";
      XChangeProperty(display_, request.requestor, property, atoms_[kPasswordHint], 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(kSecret),
                      static_cast<int>(sizeof(kSecret) - 1));
      reply.property = property;
    } else if (request.target == atoms_[kUtf8String] || request.target == atoms_[kText] ||
               request.target == XA_STRING) {
      bool latin1 = request.target == XA_STRING;
      std::string bytes = latin1 ? utf8_to_latin1(ours->text) : ours->text;
      // Bigger texts would need the piecewise protocol: the requestor gets a clean refusal.
      if (bytes.size() <= max_property_bytes()) {
        XChangeProperty(display_, request.requestor, property,
                        latin1 ? XA_STRING : atoms_[kUtf8String], 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        reply.property = property;
      }
    }
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

}  // namespace wendrova::platform::linuxdesk
