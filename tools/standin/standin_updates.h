// What the stand-in's update hosts and news feed serve. Tests set it in the server's state
// (under state.mutex) or through the control paths of standin_updates.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace wendrova::standin {

struct UpdateHostState {
  // The manifest of GET /download/<target>.json; none answers 204 (no update).
  std::optional<base::Json> manifest;
  // GET /packages/<name>.
  std::map<std::string, std::string> packages;
};

struct NewsState {
  // The body of GET /neuigkeiten.json as it stands, readable or not.
  std::string feed = R"({"entries":[]})";
};

}  // namespace wendrova::standin
