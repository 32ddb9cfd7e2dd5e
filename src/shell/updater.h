// The self-updater: asks the update endpoints for a release manifest, downloads the package of
// a newer release and checks its minisign signature, and hands a verified package to the
// platform's installer. The transport comes from the caller; every call blocks its thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.h"

namespace wendrova::shell {

// A newer release as its manifest describes it for this platform.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package
  std::string signature;  // base64 of the minisign signature file
  bool operator==(const Release&) const = default;
};

struct FetchReply {
  int status = 0;
  std::string body;
};
// One GET; the error is the transport's text (no connection, time-out).
using Fetch = std::function<std::expected<FetchReply, std::string>(const std::string& url)>;
// Takes a piece of a body as it arrives; false ends the transfer.
using BodySink = std::function<bool(std::string_view piece)>;
// One GET whose body goes to the sink piece by piece; the answer's status, or the
// transport's text.
using Stream =
    std::function<std::expected<int, std::string>(const std::string& url, const BodySink& sink)>;

struct UpdaterConfig {
  // Tried in order; may hold "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}".
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of the minisign public key file
  std::string current_version;
  platform::PackageKind kind;
};

// The text of a download answered outside 2xx.
inline constexpr std::string_view kDownloadStatusText = "Download request failed with status: ";

class Updater {
 public:
  // fetch brings the manifests; stream the package (without one, fetch brings it too).
  Updater(UpdaterConfig config, Fetch fetch, Stream stream = {});

  // The release when one is newer than the running version; none when the first endpoint that
  // answers with a manifest (or with 204) has nothing newer. An endpoint that cannot be
  // reached, answers outside 2xx or sends no valid manifest is passed over.
  std::expected<std::optional<Release>, std::string> check() const;
  // Writes the package to `file` (created anew, for the user alone) as it arrives and checks
  // its signature against the configured key from there; on any failure the file is removed.
  // Memory stays small whatever the package's size.
  std::expected<void, std::string> download(const Release& release,
                                            const std::filesystem::path& file) const;
  // Checks the file once more and gives it to the platform's installer.
  std::expected<void, platform::InstallError> install(const Release& release,
                                                      const std::filesystem::path& file) const;

 private:
  UpdaterConfig config_;
  Fetch fetch_;
  Stream stream_;
};

// The endpoint with its placeholders (plain or percent-encoded) filled in.
std::string fill_endpoint(std::string endpoint, std::string_view current_version,
                          const platform::PackageKind& kind);
// Whether candidate is a newer semantic version than current ("1.3.10" after "1.3.9", a
// release after its pre-releases); none when either is not a version.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace wendrova::shell
