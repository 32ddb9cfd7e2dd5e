/*
 * Finds, downloads and installs a newer release of the program. check() asks the configured
 * endpoints in turn for a JSON manifest, compares its version with the running one and picks the
 * package for this platform. The Release it returns carries the URL and signature that download()
 * uses to stream the package into a file and verify it. install() takes the same Release and file,
 * verifies once more and hands over to the platform's installer. The steps share no state beyond
 * the configuration and the two transport callbacks, so the caller carries the Release from one to
 * the next.
 */
#include "shell/updater.h"

#include <charconv>
#include <cstdint>

#include "base/json.h"
#include "platform/platform.h"
#include "shell/minisign.h"

namespace wendrova::shell {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }
constexpr int kNoContent = 204;

// The search resumes behind the inserted text, so a value that contains the placeholder is not
// expanded again. from must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct Version {
  std::vector<std::uint64_t> core;
  std::vector<std::string> pre;
};

// Accepts plain decimal digits without leading zeros: "0" and "10" pass, while "01", "1a", an
// empty part and a value beyond 64 bits give nullopt.
std::optional<std::uint64_t> number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives three parts and an empty text gives one. parse_version
// relies on this to refuse such versions.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes before the dash is looked for; otherwise "1.2.3+a-b" would seem to have a
  // pre-release part.
  text = text.substr(0, text.find('+'));
  Version v;
  auto dash = text.find('-');
  for (auto part : split(text.substr(0, dash), '.')) {
    auto n = number(part);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  if (v.core.size() != 3) return std::nullopt;
  if (dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

// Semantic-version precedence of two pre-release lists (both not empty or equal).
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The first differing part decides. Two numbers compare by value, so rc.2 comes before rc.10; a
  // number ranks below a word; two words compare bytewise. If one list runs out first, the shorter
  // ranks lower: rc before rc.1.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = number(a[i]), nb = number(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// body keeps the whole JSON because check() looks up the package only after the version proved
// newer.
struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  base::Json body;
};

// A version that does not parse makes the whole manifest invalid, so check() moves on to the next
// endpoint instead of reporting that there is no update.
std::optional<Manifest> read_manifest(const std::string& body) {
  auto json = base::parse_json_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto version = base::json_field<std::string>(*json, "version");
  auto notes = base::json_optional<std::string>(*json, "notes");
  auto date = base::json_optional<std::string>(*json, "pub_date");
  if (!version || !notes || !date || !parse_version(*version)) return std::nullopt;
  return Manifest{*version, notes->value_or(""), date->value_or(""), std::move(*json)};
}

std::optional<std::pair<std::string, std::string>> package_of(const base::Json& entry) {
  auto url = base::json_field<std::string>(entry, "url");
  auto signature = base::json_field<std::string>(entry, "signature");
  if (!url || !signature) return std::nullopt;
  return std::pair{*url, *signature};
}

}  // namespace

std::string fill_endpoint(std::string endpoint, std::string_view current_version,
                          const platform::PackageKind& kind) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"current_version", current_version},
      {"target", kind.target},
      {"arch", kind.arch},
      {"bundle_type", kind.bundle},
  };
  for (const auto& [name, value] : fills) {
    std::string key(name);
    replace_all(endpoint, "{{" + key + "}}", value);
    replace_all(endpoint, "%7B%7B" + key + "%7D%7D", value);
    replace_all(endpoint, "%7b%7b" + key + "%7d%7d", value);
  }
  return endpoint;
}

// nullopt when either version does not parse. With equal cores a release beats its pre-releases:
// 1.2.0 is newer than 1.2.0-rc.1, and equal versions give false.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  if (!a || !b) return std::nullopt;
  if (a->core != b->core) return a->core > b->core;
  if (a->pre.empty() || b->pre.empty()) return a->pre.empty() && !b->pre.empty();
  return compare_pre(a->pre, b->pre) > 0;
}

Updater::Updater(UpdaterConfig config, Fetch fetch, Stream stream)
    : config_(std::move(config)), fetch_(std::move(fetch)), stream_(std::move(stream)) {
  // Without a streaming transport, the whole body is fetched and passed to the sink as one piece.
  // The lambda holds its own copy of the fetch callback, so it does not depend on this object's
  // address.
  if (!stream_) {
    stream_ = [fetch = fetch_](const std::string& url,
                               const BodySink& sink) -> std::expected<int, std::string> {
      auto reply = fetch(url);
      if (!reply) return std::unexpected(reply.error());
      if (!sink(reply->body)) return std::unexpected(std::string("Schreiben abgebrochen"));
      return reply->status;
    };
  }
}

// An empty optional means no update; an error means no usable answer. Transport errors, bad
// statuses and invalid manifests lead to the next endpoint, but the first valid manifest settles
// the result, even if it lacks a package for this platform.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string last_problem = "keine Update-Adresse";
  for (const auto& endpoint : config_.endpoints) {
    auto url = fill_endpoint(endpoint, config_.current_version, config_.kind);
    auto reply = fetch_(url);
    if (!reply) {
      last_problem = url + ": " + reply.error();
      continue;
    }
    // 204 also counts as a success status, so it has to be caught before the body is read as a
    // manifest.
    if (reply->status == kNoContent) return std::nullopt;
    if (!is_success(reply->status)) {
      last_problem = url + ": Status " + std::to_string(reply->status);
      continue;
    }
    auto manifest = read_manifest(reply->body);
    if (!manifest) {
      last_problem = url + ": kein gültiges Manifest";
      continue;
    }
    if (!is_newer_version(manifest->version, config_.current_version).value_or(false)) {
      return std::nullopt;
    }
    std::optional<std::pair<std::string, std::string>> package;
    if (auto platforms = manifest->body.find("platforms"); platforms != manifest->body.end()) {
      if (!platforms->is_object()) return std::unexpected(url + ": kein gültiges Manifest");
      const auto& kind = config_.kind;
      // The key with the bundle type goes first, for example "linux-x86_64-deb" before
      // "linux-x86_64". The first key present decides: if its entry lacks a URL or signature, the
      // general one is not tried.
      for (const auto& key :
           {kind.target + "-" + kind.arch + "-" + kind.bundle, kind.target + "-" + kind.arch}) {
        if (auto entry = platforms->find(key); entry != platforms->end()) {
          package = package_of(*entry);
          break;
        }
      }
      if (!package) {
        return std::unexpected("Das Manifest hat kein Paket für " + kind.target + "-" + kind.arch +
                               ".");
      }
    } else {
      package = package_of(manifest->body);
      if (!package) return std::unexpected(url + ": kein gültiges Manifest");
    }
    return Release{manifest->version, manifest->notes, manifest->pub_date, package->first,
                   package->second};
  }
  return std::unexpected("Keine Update-Adresse lieferte ein Manifest (" + last_problem + ").");
}

std::expected<void, std::string> Updater::download(const Release& release,
                                                   const std::filesystem::path& file) const {
  auto& files = platform::files();
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    (void)files.remove_file(file);
    return std::unexpected(std::move(text));
  };
  auto out = files.create_truncate(file);
  if (!out) return fail(out.error().text);
  std::optional<std::string> write_error;
  auto status = stream_(release.url, [&](std::string_view piece) {
    if (auto written = (*out)->write_all(piece); !written) {
      write_error = written.error().text;
      return false;
    }
    return true;
  });
  // Looked at before the stream's own result, which after a refused piece may just say that
  // writing was broken off; this text names the cause.
  if (write_error) return fail(*write_error);
  if (!status) return fail(status.error());
  if (!is_success(*status)) {
    return fail(std::string(kDownloadStatusText) + std::to_string(*status));
  }
  if (auto synced = (*out)->sync(); !synced) return fail(synced.error().text);
  // Closes the file before the verification opens it by its path.
  out->reset();
  if (auto verified = verify_minisign_file(config_.public_key, release.signature, file);
      !verified) {
    return fail(verified.error());
  }
  return {};
}

// Verifies again because the file may have changed on disk since download(), and nothing here
// shows that download() ran at all. A failed check leaves the file in place.
std::expected<void, platform::InstallError> Updater::install(
    const Release& release, const std::filesystem::path& file) const {
  if (auto verified = verify_minisign_file(config_.public_key, release.signature, file);
      !verified) {
    return std::unexpected(
        platform::InstallError{platform::InstallError::Kind::kFailed, verified.error()});
  }
  return platform::installer().install(file);
}

}  // namespace wendrova::shell
