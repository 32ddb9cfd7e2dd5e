// The CLIPBOARD and PRIMARY selections: reading another owner's text or its whole content,
// owning and serving our own, large forms piece by piece (INCR).
#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "platform/linux/linux.h"
#include "platform/linux/portal_input.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_keys.h"

namespace wendrova::platform::linuxdesk {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(1);
// A whole content read, and a piece of one, may take this long before we stop waiting.
constexpr auto kContentTimeout = std::chrono::seconds(5);
// A requestor that has not taken the next piece of a large form after this long is given up.
constexpr auto kTransferTimeout = std::chrono::seconds(10);
constexpr char kUnreachable[] = "Zwischenablage nicht erreichbar.";
constexpr char kNoText[] = "Die Zwischenablage enthält keinen Text.";
constexpr char kTooLarge[] = "Der Text ist zu lang für die Zwischenablage.";
constexpr char kIncomingTooLarge[] = "Der Text in der Zwischenablage ist zu groß.";
// Room for the request header of ChangeProperty.
constexpr std::size_t kRequestHeaderBytes = 64;
// Pieces of a large form; requestors handle any size, this keeps each request short.
constexpr std::size_t kIncrPieceBytes = 256 * 1024;

// Targets that are requests or facts about the selection rather than a form of its content.
constexpr std::string_view kNotContent[] = {
    "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_SELECTION_ID"};
// Forms of plain text: kept whatever the size of the rest.
constexpr std::string_view kTextTargets[] = {
    "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain", "COMPOUND_TEXT"};

bool is_text_target(std::string_view name) {
  return std::find(std::begin(kTextTargets), std::end(kTextTargets), name) !=
         std::end(kTextTargets);
}

// STRING is Latin-1; what it cannot hold becomes '?', as other owners do.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (char32_t c : base::decode_utf8(text)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

// The text of a content: its UTF-8 form, else its Latin-1 one.
std::optional<std::string> text_of(const ClipboardContent& content) {
  for (std::string_view type : {"UTF8_STRING", kPlainTextType}) {
    for (const auto& format : content)
      if (format.type == type && base::is_valid_utf8(format.bytes)) return format.bytes;
  }
  for (const auto& format : content)
    if (format.type == "STRING") return latin1_to_utf8(format.bytes);
  return std::nullopt;
}

}  // namespace

std::size_t X11Desktop::max_property_bytes() {
  long units = XExtendedMaxRequestSize(display_);
  if (units == 0) units = XMaxRequestSize(display_);
  return static_cast<std::size_t>(units) * 4 - kRequestHeaderBytes;
}

unsigned long X11Desktop::client_of(Window window) const {
  // Every resource of a client shares the bits above the server's resource mask (Xlib keeps
  // that mask of our own connection, the same for every client, in this field).
  return window & ~reinterpret_cast<_XPrivDisplay>(display_)->private4;
}

void X11Desktop::wake_for_queued_events() {
  // Our own requests may have read the event we are about to wait for into Xlib's queue,
  // where the event thread's poll on the socket would not see it.
  if (XQLength(display_) > 0) wake();
}

std::expected<std::optional<X11Desktop::Converted>, std::string> X11Desktop::convert(
    std::unique_lock<std::mutex>& lock, Window requestor, Atom selection, Atom target,
    std::chrono::steady_clock::time_point deadline, std::size_t budget) {
  XDeleteProperty(display_, requestor, atoms_[kReplyProperty]);
  selection_reply_.reset();
  XConvertSelection(display_, selection, target, atoms_[kReplyProperty], requestor, CurrentTime);
  XFlush(display_);
  wake_for_queued_events();
  bool answered = selection_cv_.wait_until(lock, deadline, [&] {
    return selection_reply_ && selection_reply_->requestor == requestor &&
           selection_reply_->target == target && selection_reply_->selection == selection;
  });
  if (!answered) return std::unexpected(std::string(kUnreachable));
  if (selection_reply_->property == None) return std::optional<Converted>();

  auto take = [&](bool remove) -> std::optional<Converted> {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, requestor, atoms_[kReplyProperty], 0, LONG_MAX / 4,
                           remove ? True : False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    Converted out{type, format, {}};
    if (data != nullptr) {
      // Xlib hands 32-bit items over as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      out.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return out;
  };
  auto first = take(true);
  if (!first) return std::unexpected(std::string(kUnreachable));
  if (first->type != atoms_[kIncr]) {
    if (first->bytes.size() > budget) return std::optional<Converted>();
    return first;
  }
  // Texts that big come in pieces; the plain text read does not take them in.
  if (requestor == window_) return std::unexpected(std::string(kIncomingTooLarge));
  // Piece by piece: each deletion of the property asks for the next piece, an empty one ends.
  long announced = 0;
  if (first->bytes.size() >= sizeof(long))
    std::memcpy(&announced, first->bytes.data(), sizeof(long));
  if (announced < 0 || static_cast<std::size_t>(announced) > budget)
    return std::optional<Converted>();
  Converted whole{None, 8, {}};
  for (;;) {
    const std::uint64_t seen = property_changes_;
    const auto piece_deadline = std::min(deadline, std::chrono::steady_clock::now() + kReadTimeout);
    wake_for_queued_events();
    if (!selection_cv_.wait_until(lock, piece_deadline, [&] { return property_changes_ != seen; }))
      return std::unexpected(std::string(kUnreachable));
    auto piece = take(true);
    if (!piece) return std::unexpected(std::string(kUnreachable));
    // The notice of the announcement itself may come late: no property yet, no piece.
    if (piece->type == None) continue;
    if (piece->bytes.empty()) break;
    whole.type = piece->type;
    whole.format = piece->format;
    whole.bytes += piece->bytes;
    // Too much after all: the reader window goes away with the rest of the transfer.
    if (whole.bytes.size() > budget) return std::optional<Converted>();
  }
  return whole;
}

std::expected<std::optional<std::string>, std::string> X11Desktop::convert_selection(
    std::unique_lock<std::mutex>& lock, Atom selection, Atom target,
    std::chrono::steady_clock::time_point deadline) {
  auto converted = convert(lock, window_, selection, target, deadline, max_property_bytes());
  if (!converted) return std::unexpected(converted.error());
  if (!*converted) return std::optional<std::string>();
  const Converted& reply = **converted;
  std::optional<std::string> text;
  if (reply.format == 8) {
    const std::string& bytes = reply.bytes;
    if (reply.type == atoms_[kUtf8String]) {
      if (base::is_valid_utf8(bytes)) text = bytes;
    } else if (reply.type == XA_STRING) {
      text = latin1_to_utf8(bytes);
    } else if (reply.type == atoms_[kCompoundText] &&
               std::all_of(bytes.begin(), bytes.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // Compound text that stays within ASCII reads as it is.
      text = bytes;
    }
  }
  return text;
}

X11Desktop::Owned* X11Desktop::owned_selection(Atom selection) {
  if (selection == atoms_[kClipboard]) return &clipboard_;
  if (selection == XA_PRIMARY) return &primary_;
  return nullptr;
}

Atom X11Desktop::atom_of(Selection which) const {
  return which == Selection::kClipboard ? atoms_[kClipboard] : XA_PRIMARY;
}

std::expected<std::string, std::string> X11Desktop::read_selection(Atom selection) {
  std::lock_guard one_at_a_time(read_mutex_);
  Lock lock(*this);
  const Owned& ours = *owned_selection(selection);
  Window owner = XGetSelectionOwner(display_, selection);
  if (owner == window_ && ours.owned) {
    if (auto text = text_of(ours.formats)) return *text;
    return std::unexpected(std::string(kNoText));
  }
  if (owner == None || owner == window_) return std::unexpected(std::string(kNoText));
  auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  for (Atom target : {atoms_[kUtf8String], Atom(XA_STRING), atoms_[kText]}) {
    auto converted = convert_selection(lock.inner(), selection, target, deadline);
    if (!converted) return std::unexpected(converted.error());
    if (*converted) return std::move(**converted);
  }
  return std::unexpected(std::string(kNoText));
}

std::expected<ClipboardContent, std::string> X11Desktop::content(Selection which) {
  std::lock_guard one_at_a_time(read_mutex_);
  Lock lock(*this);
  const Atom selection = atom_of(which);
  const Owned& ours = *owned_selection(selection);
  Window owner = XGetSelectionOwner(display_, selection);
  if (owner == window_ && ours.owned) return ours.formats;
  if (owner == None || owner == window_) return std::unexpected(std::string(kNoText));

  // A window of its own for the replies: a transfer we give up on ends with it.
  reader_window_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, reader_window_, PropertyChangeMask);
  struct Reader {
    X11Desktop& desktop;
    ~Reader() {
      XDestroyWindow(desktop.display_, desktop.reader_window_);
      desktop.reader_window_ = None;
    }
  } reader{*this};
  const auto deadline = std::chrono::steady_clock::now() + kContentTimeout;

  std::vector<std::string> targets;
  auto listed = convert(lock.inner(), reader_window_, selection, atoms_[kTargets],
                        std::min(deadline, std::chrono::steady_clock::now() + kReadTimeout),
                        max_property_bytes());
  if (!listed) return std::unexpected(listed.error());
  if (*listed && (*listed)->format == 32) {
    const auto& bytes = (*listed)->bytes;
    std::vector<Atom> atoms(bytes.size() / sizeof(long));
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      long value = 0;
      std::memcpy(&value, bytes.data() + i * sizeof(long), sizeof(long));
      atoms[i] = static_cast<Atom>(value);
    }
    for (Atom atom : atoms) {
      if (atom == None) continue;
      char* name = XGetAtomName(display_, atom);
      if (name == nullptr) continue;
      std::string target(name);
      XFree(name);
      if (std::find(std::begin(kNotContent), std::end(kNotContent), target) !=
              std::end(kNotContent) ||
          std::find(targets.begin(), targets.end(), target) != targets.end())
        continue;
      targets.push_back(std::move(target));
    }
  }
  // An owner without a list of targets still has its text.
  if (targets.empty()) targets = {"UTF8_STRING", "STRING"};
  // Text first, so that the budget never costs the text.
  std::stable_partition(targets.begin(), targets.end(), is_text_target);

  ClipboardContent out;
  std::size_t total = 0;
  for (const auto& target : targets) {
    const bool text = is_text_target(target);
    const std::size_t left = total < kMaxKeptContentBytes ? kMaxKeptContentBytes - total : 0;
    if (!text && left == 0) break;
    Atom atom = XInternAtom(display_, target.c_str(), False);
    auto converted = convert(lock.inner(), reader_window_, selection, atom, deadline,
                             text ? kMaxKeptContentBytes : left);
    // An owner that stops answering gets no more questions; what came so far is kept.
    if (!converted) {
      if (out.empty()) return std::unexpected(converted.error());
      break;
    }
    // Refused, or larger than what is left; forms of other than bytes are not given back.
    if (!*converted || (*converted)->format != 8) continue;
    char* type_name = XGetAtomName(display_, (*converted)->type);
    std::string data_type = type_name != nullptr ? type_name : "";
    if (type_name != nullptr) XFree(type_name);
    if (data_type == target) data_type.clear();
    total += (*converted)->bytes.size();
    out.push_back({target, std::move(data_type), std::move((*converted)->bytes)});
  }
  if (out.empty()) return std::unexpected(std::string(kNoText));
  return out;
}

std::expected<void, std::string> X11Desktop::own_selection(Atom selection, ClipboardContent formats,
                                                           bool secret) {
  Lock lock(*this);
  if (auto text = text_of(formats); text && text->size() > max_property_bytes())
    return std::unexpected(std::string(kTooLarge));
  Owned& ours = *owned_selection(selection);
  const unsigned long since = NextRequest(display_);
  XSetSelectionOwner(display_, selection, window_, CurrentTime);
  if (XGetSelectionOwner(display_, selection) != window_)
    return std::unexpected(std::string(kUnreachable));
  ours = Owned{};
  ours.since = since;
  ours.owned = true;
  ours.secret = secret;
  for (const auto& format : formats) {
    ours.type_atoms.push_back(XInternAtom(display_, format.type.c_str(), False));
    ours.data_atoms.push_back(format.data_type.empty()
                                  ? ours.type_atoms.back()
                                  : XInternAtom(display_, format.data_type.c_str(), False));
  }
  ours.formats = std::move(formats);
  if (selection == atoms_[kClipboard]) ++sequence_;
  return {};
}

std::expected<void, std::string> X11Desktop::give_up_selection(Atom selection) {
  Lock lock(*this);
  XSetSelectionOwner(display_, selection, None, CurrentTime);
  if (XGetSelectionOwner(display_, selection) != None)
    return std::unexpected(std::string(kUnreachable));
  Owned& ours = *owned_selection(selection);
  ours.owned = false;
  ours.formats.clear();
  ours.type_atoms.clear();
  ours.data_atoms.clear();
  if (selection == atoms_[kClipboard]) ++sequence_;
  return {};
}

std::expected<std::string, std::string> X11Desktop::text() {
  return read_selection(atoms_[kClipboard]);
}

std::expected<void, std::string> X11Desktop::set_text(const std::string& text) {
  return own_selection(atoms_[kClipboard], {{"UTF8_STRING", "", text}}, false);
}

std::expected<void, std::string> X11Desktop::set_secret_text(const std::string& text) {
  return own_selection(atoms_[kClipboard], {{"UTF8_STRING", "", text}}, true);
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
  return own_selection(XA_PRIMARY, {{"UTF8_STRING", "", text}}, false);
}

std::expected<void, std::string> X11Desktop::clear_primary() {
  return give_up_selection(XA_PRIMARY);
}

std::expected<void, std::string> X11Desktop::set_content(Selection which,
                                                         const ClipboardContent& content) {
  if (content.empty()) return give_up_selection(atom_of(which));
  return own_selection(atom_of(which), content, false);
}

std::optional<std::uint64_t> X11Desktop::reads_by_front(Selection which) {
  // Under XWayland the compositor reads for the Wayland window in front: no X11 client to
  // tell by.
  if (wayland_session()) return std::nullopt;
  Lock lock(*this);
  unsigned long first = NextRequest(display_);
  const Window front = active_window();
  sync_errors(first);
  const Owned& ours = *owned_selection(atom_of(which));
  if (front == None) return 0;
  const unsigned long client = client_of(front);
  return static_cast<std::uint64_t>(std::count(ours.readers.begin(), ours.readers.end(), client));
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

  Owned* ours = owned_selection(request.selection);
  bool content_sent = false;
  if (ours != nullptr && request.owner == window_ && ours->owned) {
    const std::optional<std::string> text = text_of(ours->formats);
    auto stored = std::find(ours->type_atoms.begin(), ours->type_atoms.end(), request.target);
    if (request.target == atoms_[kTargets]) {
      std::vector<Atom> targets{atoms_[kTargets]};
      auto offer = [&](Atom atom) {
        if (std::find(targets.begin(), targets.end(), atom) == targets.end())
          targets.push_back(atom);
      };
      for (Atom atom : ours->type_atoms) offer(atom);
      if (text) {
        offer(atoms_[kUtf8String]);
        offer(XA_STRING);
        offer(atoms_[kText]);
      }
      if (ours->secret) offer(atoms_[kPasswordHint]);
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets.data()),
                      static_cast<int>(targets.size()));
      reply.property = property;
    } else if (request.target == atoms_[kPasswordHint] && ours->secret) {
      static constexpr char kSecret[] = "secret";
      XChangeProperty(display_, request.requestor, property, atoms_[kPasswordHint], 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(kSecret),
                      static_cast<int>(sizeof(kSecret) - 1));
      reply.property = property;
    } else if (stored != ours->type_atoms.end()) {
      const auto index = static_cast<std::size_t>(stored - ours->type_atoms.begin());
      serve(request.requestor, property, ours->data_atoms[index],
            std::make_shared<const std::string>(ours->formats[index].bytes));
      reply.property = property;
      content_sent = true;
    } else if (text && (request.target == atoms_[kUtf8String] || request.target == atoms_[kText] ||
                        request.target == XA_STRING)) {
      bool latin1 = request.target == XA_STRING;
      std::string bytes = latin1 ? utf8_to_latin1(*text) : *text;
      // Bigger texts would need the piecewise protocol: the requestor gets a clean refusal.
      if (bytes.size() <= max_property_bytes()) {
        XChangeProperty(display_, request.requestor, property,
                        latin1 ? XA_STRING : atoms_[kUtf8String], 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        reply.property = property;
        content_sent = true;
      }
    }
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
  // Counted once the requestor has it, so that a restore after this cannot come before it.
  if (content_sent) ours->readers.push_back(client_of(request.requestor));
}

void X11Desktop::serve(Window requestor, Atom property, Atom type,
                       std::shared_ptr<const std::string> bytes) {
  if (bytes->size() <= std::min(max_property_bytes(), kIncrPieceBytes)) {
    XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes->data()),
                    static_cast<int>(bytes->size()));
    return;
  }
  // Announce the size; each deletion of the property by the requestor asks for a piece.
  XSelectInput(display_, requestor, PropertyChangeMask);
  long size = static_cast<long>(bytes->size());
  XChangeProperty(display_, requestor, property, atoms_[kIncr], 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  transfers_.push_back({requestor, property, type, std::move(bytes), 0,
                        std::chrono::steady_clock::now() + kTransferTimeout});
}

void X11Desktop::continue_transfer(const XPropertyEvent& event) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == transfers_.end()) return;
  const std::size_t piece = std::min(kIncrPieceBytes, it->bytes->size() - it->offset);
  XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->bytes->data() + it->offset),
                  static_cast<int>(piece));
  XFlush(display_);
  it->offset += piece;
  it->deadline = std::chrono::steady_clock::now() + kTransferTimeout;
  // The empty piece that ends the transfer has gone out.
  if (piece == 0) {
    XSelectInput(display_, it->requestor, NoEventMask);
    transfers_.erase(it);
  }
}

// ---------------------------------------------------------------- after the process

namespace {

void put_number(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
}

void put_bytes(std::string& out, const std::string& bytes) {
  put_number(out, bytes.size());
  out += bytes;
}

// The selections a keeper is to hold: per selection its letter (C, P) and its forms.
std::string encode_kept(const std::vector<std::pair<Selection, ClipboardContent>>& kept) {
  std::string out;
  for (const auto& [which, content] : kept) {
    out.push_back(which == Selection::kClipboard ? 'C' : 'P');
    put_number(out, content.size());
    for (const auto& format : content) {
      put_bytes(out, format.type);
      put_bytes(out, format.data_type);
      put_bytes(out, format.bytes);
    }
  }
  return out;
}

std::optional<std::vector<std::pair<Selection, ClipboardContent>>> decode_kept(
    std::string_view in) {
  auto number = [&](std::uint64_t& n) {
    if (in.size() < 8) return false;
    n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    return true;
  };
  auto bytes = [&](std::string& s) {
    std::uint64_t n = 0;
    if (!number(n) || n > in.size()) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  };
  std::vector<std::pair<Selection, ClipboardContent>> out;
  while (!in.empty()) {
    const char letter = in.front();
    in.remove_prefix(1);
    if (letter != 'C' && letter != 'P') return std::nullopt;
    std::uint64_t count = 0;
    if (!number(count) || count > in.size()) return std::nullopt;
    ClipboardContent content(count);
    for (auto& format : content)
      if (!bytes(format.type) || !bytes(format.data_type) || !bytes(format.bytes))
        return std::nullopt;
    out.emplace_back(letter == 'C' ? Selection::kClipboard : Selection::kPrimary,
                     std::move(content));
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void X11Desktop::keep_after_exit() {
  std::vector<std::pair<Selection, ClipboardContent>> kept;
  {
    Lock lock(*this);
    for (Selection which : {Selection::kClipboard, Selection::kPrimary}) {
      const Owned& ours = *owned_selection(atom_of(which));
      if (ours.owned && !ours.secret && XGetSelectionOwner(display_, atom_of(which)) == window_)
        kept.emplace_back(which, ours.formats);
    }
  }
  if (kept.empty()) return;
  // A process of its own serves them on: an X11 selection ends with its owner's connection.
  int to_keeper[2], from_keeper[2];
  if (::pipe2(to_keeper, O_CLOEXEC) != 0) return;
  if (::pipe2(from_keeper, O_CLOEXEC) != 0) {
    ::close(to_keeper[0]);
    ::close(to_keeper[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_keeper[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_keeper[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the terminal's hang-up at the end of the command does not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string program = "/proc/self/exe";
  std::string name = "wendrova";
  std::string flag(kSelectionKeeperArgument);
  char* argv[] = {name.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(to_keeper[0]);
  ::close(from_keeper[1]);
  if (spawned == 0) {
    (void)write_all(to_keeper[1], encode_kept(kept));
    ::close(to_keeper[1]);
    // Until the keeper holds them (one byte), or gave up (end of its output); bounded, so a
    // stuck keeper cannot hold the command.
    pollfd fd{from_keeper[0], POLLIN, 0};
    if (::poll(&fd, 1, 5000) > 0) {
      char byte = 0;
      (void)!::read(from_keeper[0], &byte, 1);
    }
  } else {
    ::close(to_keeper[1]);
  }
  ::close(from_keeper[0]);
}

int run_selection_keeper() {
  std::string input;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  auto kept = decode_kept(input);
  if (!kept || kept->empty()) return 2;
  XInitThreads();
  const char* name = std::getenv("DISPLAY");
  Display* display = (name != nullptr && *name != '\0') ? XOpenDisplay(name) : nullptr;
  if (display == nullptr) return 1;
  X11Desktop desktop(display);
  if (!desktop.start()) return 1;
  for (const auto& [which, content] : *kept) (void)desktop.set_content(which, content);
  (void)!::write(1, "1", 1);
  ::close(1);
  desktop.wait_until_nothing_owned();
  return 0;
}

void X11Desktop::wait_until_nothing_owned() {
  std::unique_lock lock(mutex_);
  selection_cv_.wait(lock, [&] { return !clipboard_.owned && !primary_.owned; });
}

void X11Desktop::expire_transfers() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(transfers_, [&](const Transfer& t) {
    if (t.deadline > now) return false;
    XSelectInput(display_, t.requestor, NoEventMask);
    return true;
  });
}

}  // namespace wendrova::platform::linuxdesk
