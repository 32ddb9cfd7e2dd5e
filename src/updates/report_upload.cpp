#include "updates/report_upload.h"

#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "platform/platform.h"

namespace wendrova::updates {

bool send_crash_report(const api::ApiClient& client, const api::Install& install,
                       const Report& report) {
  api::HttpRequest request;
  request.method = api::HttpMethod::Post;
  request.url = client.base + "/v1/crash";
  request.headers.emplace_back("Authorization", api::authorization_value(install));
  request.content_type = "application/json";
  // Written anew rather than sent as the file's bytes, so only the record's own keys go out.
  std::string body;
  write_report_json(report, body);
  request.body = std::move(body);
  request.timeout_ms = kReportUploadTimeoutMs;
  return client.http->send(request).has_value();
}

void upload_reports(const api::ApiClient& client, const api::InstallStore& install,
                    const std::filesystem::path& dir) {
  std::vector<std::pair<std::filesystem::path, Report>> pending;
  for (const char* name : {kCrashFile, kHangFile}) {
    if (auto loaded = load_report(dir, name)) pending.push_back(std::move(*loaded));
  }
  for (const auto& [path, report] : pending) {
    // Read for every report, so a record removed meanwhile stops the rest.
    auto record = api::load_install(install);
    if (!record) return;
    if (record->server != client.base) continue;
    if (send_crash_report(client, *record, report)) (void)platform::files().remove_file(path);
  }
}

void upload_reports(core::Core& core, const std::filesystem::path& dir) {
  upload_reports(core.api, core.install, dir);
}

}  // namespace wendrova::updates
