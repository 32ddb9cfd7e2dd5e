// What the stand-in's protocol path received and how it answers next. Tests read and set it in
// the server's state (under state.mutex) or through the control paths of standin_protocol.cpp.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/json.h"

namespace wendrova::standin {

// One upload that passed every check, with its document opened under the sent key.
struct ProtocolUpload {
  std::vector<std::string> attendees;
  std::string key;
  std::uint64_t started_at = 0;
  base::Json payload;
};

struct ProtocolReplyScript {
  int status = 200;
  base::Json body;
};

struct ProtocolDesk {
  std::vector<ProtocolUpload> uploads;
  // Why refused uploads were refused, in order.
  std::vector<std::string> problems;
  // Answers for the next uploads that pass the checks; empty: all attendees are mailed.
  std::deque<ProtocolReplyScript> replies;
};

}  // namespace wendrova::standin
