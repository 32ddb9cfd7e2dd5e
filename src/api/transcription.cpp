/*
 * Sends one batch of a meeting to the server, reads the lines back and fits them to the
 * transcript. post_processing is the shared request path: it picks the node or the API base,
 * sends, and returns the body with the connection text that fits the server used. The lines from
 * send_meeting_batch still carry the batch's own times and speaker labels; merge_batch then turns
 * both into those of the transcript, matching speakers through the audio that was sent twice, and
 * updates the Meta it is given.
 */
#include "api/transcription.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "text/cleanup.h"

namespace wendrova::api {
namespace {

std::string words_json(const std::vector<std::string>& words) {
  base::Json list = base::Json::array();
  for (const auto& word : words) list.push_back(word);
  try {
    return base::to_compact_json(list);
  } catch (const base::Json::exception&) {
    // A word that cannot be written as JSON costs the batch its whole word list, but not the send.
    return "[]";
  }
}

// A label pair and the seconds its batch label and transcript label share.
struct SharedTime {
  std::string reply_label;
  std::string line_label;
  double seconds = 0.0;
};

}  // namespace

std::string format_overlap(double seconds) {
  // to_chars, not printf: the form field keeps its point under any C locale.
  char buf[64];
  // Two decimals are written even for whole numbers: 30.0 gives "30.00".
  auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2).ptr;
  return std::string(buf, end);
}

std::vector<api::HttpPart> meeting_batch_form(const api::AudioUpload& audio,
                                              const MeetingBatch& batch) {
  std::vector<api::HttpPart> form;
  form.push_back(api::audio_part(audio));
  auto text = [&](std::string name, std::string value) {
    form.push_back(api::HttpPart{std::move(name), {}, {}, std::move(value), {}});
  };
  text("recordingId", batch.recording_id);
  text("batch", std::to_string(batch.batch));
  text("lang", batch.lang);
  text("overlapSeconds", format_overlap(batch.overlap_seconds));
  text("words", words_json(batch.words));
  return form;
}

std::expected<std::vector<audio::Line>, std::string> parse_meeting_reply(std::string_view body) {
  auto value = base::parse_json_strict(body);
  if (!value) return std::unexpected(value.error());
  const base::Json* segments = nullptr;
  if (value->is_object()) {
    auto it = value->find("segments");
    if (it == value->end()) return std::unexpected(std::string("missing field `segments`"));
    segments = &*it;
  } else if (value->is_array() && value->size() == 1) {
    // In the array form the single element is the list of segments itself, not an object that
    // holds it.
    segments = &(*value)[0];
  } else {
    return std::unexpected(std::string("expected an object"));
  }
  if (!segments->is_array()) return std::unexpected(std::string("expected an array"));
  std::vector<audio::Line> out;
  out.reserve(segments->size());
  for (const auto& element : *segments) {
    auto line = audio::read_line(element);
    // One unreadable segment rejects the whole reply, so a batch is not merged with a gap in it.
    if (!line) return std::unexpected(line.error());
    out.push_back(std::move(*line));
  }
  return out;
}

std::expected<ProcessingReply, api::ApiError> post_processing(const api::ProcessingService& service,
                                                              const ProcessingPost& post) {
  std::string base = service.client.base;
  std::string no_connection(api::kNoConnectionText);
  if (post.node) {
    no_connection = api::kSwissNoConnectionText;
    // Never the base server instead: the recording was meant for the Swiss node.
    auto node = api::swiss_node_base(*post.node);
    if (!node) return std::unexpected(retry(no_connection));
    base = std::move(*node);
  }
  const std::string url = base + std::string(post.path);
  auto sent = api::send_authorized(service.client, service.store, /*strict=*/true, no_connection,
                                   [&]() -> std::expected<api::HttpRequest, std::string> {
                                     // make runs first, so method, address and time-out set here
                                     // replace whatever it put there.
                                     api::HttpRequest request = post.make();
                                     request.method = api::HttpMethod::Post;
                                     request.url = url;
                                     request.timeout_ms = post.timeout_ms;
                                     return request;
                                   });
  if (!sent) return std::unexpected(sent.error());
  api::HttpResponse& response = sent->response;
  if (!is_success(response.status)) {
    return std::unexpected(post.node ? api::check_node_response(response)
                                     : api::read_api_error(response));
  }
  return ProcessingReply{std::move(response.body), std::move(no_connection)};
}

std::expected<std::vector<audio::Line>, api::ApiError> send_meeting_batch(
    const api::ProcessingService& service, const api::AudioUpload& audio,
    const MeetingBatch& batch) {
  ProcessingPost post;
  post.path = kTranscribePath;
  post.node = batch.node;
  post.timeout_ms = kTranscribeTimeoutMs;
  // The lambda refers to audio and batch by reference; both outlive it, because post is used up
  // within this call.
  post.make = [&] {
    api::HttpRequest request;
    request.form = meeting_batch_form(audio, batch);
    return request;
  };
  auto reply = post_processing(service, post);
  if (!reply) return std::unexpected(reply.error());
  auto lines = parse_meeting_reply(reply->body);
  // The parser's message is dropped: the user reads the connection text, and the batch counts as
  // one to retry.
  if (!lines) return std::unexpected(retry(reply->no_connection));
  const auto rules = text::parse_fixups(service.settings.fixups);
  for (auto& line : *lines) {
    line.text = text::apply_fixups(text::strip_nonspeech_tags(line.text), rules);
  }
  return std::move(*lines);
}

// Works in three steps: add up the time shared by each pair of labels, pair them off from the
// longest time down, then shift and relabel the new segments. meta.lines is only read; the new
// lines are returned and not added to it.
std::vector<audio::Line> merge_batch(audio::Meta& meta, const std::vector<audio::Line>& segments,
                                     double offset, double overlap) {
  std::vector<SharedTime> shared;
  // Without an overlap there is nothing to match: reply labels get new numbers below and no
  // segment is skipped as a repeat.
  if (overlap > 0.0) {
    for (const auto& segment : segments) {
      if (!(segment.start < overlap)) continue;
      // Segment times count from the start of the batch, line times from the start of the meeting.
      // With offset 540 and overlap 60, a segment from 50 to 70 becomes 590 to 600; a line from
      // 580 to 595 then shares 5 s with it.
      const double from = segment.start + offset;
      const double to = std::min(segment.end, overlap) + offset;
      for (const auto& line : meta.lines) {
        if (!(line.end > from && line.start < to)) continue;
        const double seconds = std::min(line.end, to) - std::max(line.start, from);
        auto it = std::ranges::find_if(shared, [&](const SharedTime& s) {
          return s.reply_label == segment.speaker && s.line_label == line.speaker;
        });
        if (it == shared.end()) {
          shared.push_back({segment.speaker, line.speaker, seconds});
        } else {
          it->seconds += seconds;
        }
      }
    }
  }
  // The sort is stable, so pairs with equal time keep the order in which they were found and the
  // result is repeatable.
  std::ranges::stable_sort(
      shared, [](const SharedTime& a, const SharedTime& b) { return a.seconds > b.seconds; });

  std::vector<std::pair<std::string, std::string>> mapping;
  auto mapped = [&](const std::string& reply_label) {
    return std::ranges::find_if(mapping, [&](const auto& p) { return p.first == reply_label; });
  };
  for (const auto& pair : shared) {
    const bool reply_taken = mapped(pair.reply_label) != mapping.end();
    const bool line_taken =
        std::ranges::any_of(mapping, [&](const auto& p) { return p.second == pair.line_label; });
    // A label on either side is used once. With A/"Ich" 20 s, B/"Ich" 8 s and B/"Sprecher 1" 5 s,
    // A becomes "Ich", the second pair is passed over and B becomes "Sprecher 1".
    if (!reply_taken && !line_taken) mapping.emplace_back(pair.reply_label, pair.line_label);
  }

  std::vector<audio::Line> out;
  for (const auto& segment : segments) {
    // With an overlap of 60 a segment ending at 60.04 is skipped as already known; one ending at
    // 60.2 is kept whole, even if it began inside the overlap.
    if (overlap > 0.0 && segment.end <= overlap + kOverlapSlackSeconds) continue;
    auto it = mapped(segment.speaker);
    std::string label;
    if (it != mapping.end()) {
      label = it->second;
    } else {
      // With speakers at 2 the new label is "Sprecher 3". Storing the pair lets later segments of
      // the same voice reuse it instead of counting on.
      ++meta.speakers;
      label = "Sprecher " + std::to_string(meta.speakers);
      mapping.emplace_back(segment.speaker, label);
    }
    const std::string_view text = base::trim(segment.text);
    // Blank text is dropped only after the label was settled, so its speaker still takes a number
    // and appears in last_speakers.
    if (text.empty()) continue;
    out.push_back(
        audio::Line{label, segment.start + offset, segment.end + offset, std::string(text)});
  }
  // Replaces the pairs of the previous batch as a whole; mapping must not be used after this move.
  meta.last_speakers = std::move(mapping);
  return out;
}

}  // namespace wendrova::api
