// Sending a stored recording: one step reads the folder's Meta, makes the one request the
// recording still needs, and records the result, the failure text and the next try in Meta.
// Every call blocks its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/request.h"

namespace wendrova::shell {
class AppHandle;
}

namespace wendrova::dictation {

enum class SendOutcome {
  nothing_sent,  // the recording needs nothing now
  batch_sent,    // one transcription batch of a meeting went out; more may follow
  finished,      // the recording is done
};

using SendResult = std::expected<SendOutcome, api::SendError>;

// One sending step on a recording folder at time now (Unix ms). At most one request.
SendResult send_stored_recording(const std::filesystem::path& folder,
                                 const api::ProcessingService& service, std::uint64_t now);

// The running application's send: the settings copied from Core, Core's client and record,
// then steps until a meeting has no batch left. The caller holds the recording's busy id.
// before_done: as in ProcessingService. give_way: a dictation request without a byte from the
// server for this long fails as a retry, leaving the recording to the outbox (0: never).
SendResult process_recording(shell::AppHandle& app, const std::filesystem::path& folder,
                             std::function<void(audio::Meta&)> before_done = {},
                             std::chrono::milliseconds give_way = {});

// How long a dictation's own send waits for a server that took it and does not answer, before
// the hot key is free again and the outbox sends it later. Tests shorten it.
std::chrono::milliseconds dictation_give_way();
void set_dictation_give_way(std::chrono::milliseconds wait);

// With the history on, enters a dictation's text with its end of recording as the time, as a
// before_done of process_recording; true when the entry is there. A send repeated after a kill
// finds its entry there and adds none.
bool enter_in_history(shell::AppHandle& app, const audio::Meta& meta);

// As a before_done of process_recording where the text is pasted first: marks the record so
// that its history entry is written after the paste, by write_pending_history, or by the
// next start when the program ends in between. True when an entry is due (the history is on
// and the text not empty).
bool mark_history_pending(shell::AppHandle& app, audio::Meta& meta);

// Writes the history entry a record is marked for and clears the mark; with the history off
// since, only the mark goes. The caller holds the recording's busy id. True when the entry is
// there; a failed write keeps the mark for a later try.
bool write_pending_history(shell::AppHandle& app, const std::filesystem::path& folder);

}  // namespace wendrova::dictation
