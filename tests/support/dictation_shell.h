// The desktop application's dictation path on the headless platform, as the dictation, bar and
// context tests and the dictation benchmarks run it in their own process: a microphone, the
// hidden recording bar, and Core in the shell with the dictation hot key's service.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/clock.h"
#include "core/core.h"
#include "platform/headless/headless.h"
#include "shell/app.h"
#include "storage/settings.h"

namespace wendrova::testing {

// Plenty of free space, and the microphone "mic" (16 kHz mono) as the default input.
void add_microphone(platform::headless::HeadlessBackend& hl);

struct DictationShell {
  std::shared_ptr<core::Core> core;
  shell::App app;
};

// Opens the hidden recording bar and builds Core with the settings, talking to api_url and
// started at now, inside a shell with the dictation hot key's service.
std::expected<DictationShell, std::string> start_dictation_shell(const storage::Settings& settings,
                                                                 const std::string& api_url,
                                                                 base::Instant now);

}  // namespace wendrova::testing
