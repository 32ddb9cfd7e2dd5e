// Sending the waiting crash and hang reports at start: one POST /v1/crash per file, crash.json
// first; a file is deleted once the server answered, whatever the status.
#pragma once

#include <filesystem>

#include "api/client.h"
#include "api/install.h"
#include "updates/report.h"

namespace wendrova::core {
struct Core;
}

namespace wendrova::updates {

inline constexpr long kReportUploadTimeoutMs = 20'000;

// One request; true when any HTTP answer arrived.
bool send_crash_report(const api::ApiClient& client, const api::Install& install,
                       const Report& report);

// Sends crash.json and hang.json of dir with the installation's credential. Without an
// installation record nothing is sent; one of another server keeps the files for later.
void upload_reports(const api::ApiClient& client, const api::InstallStore& install,
                    const std::filesystem::path& dir);
void upload_reports(core::Core& core, const std::filesystem::path& dir);

}  // namespace wendrova::updates
