/*
 * Runs the minisign program to make a key pair and to sign test packages with it. The constructor
 * must have succeeded, which available() tells, before a signature can be made. Keys, packages and
 * signatures share one temporary folder.
 */
#include "support/minisign.h"

#include <atomic>
#include <filesystem>

#include "base/encoding.h"
#include "support/process.h"

namespace wendrova::testing {
namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

}  // namespace

MinisignKeys::MinisignKeys() {
  if (!std::filesystem::exists(kMinisign)) return;
  // The program's name is repeated as the first argument, as argv expects.
  auto made = run_process(kMinisign, {kMinisign, "-G", "-W", "-p", (dir_ / "key.pub").string(),
                                      "-s", (dir_ / "key.sec").string()});
  if (made.exit_code != 0) return;
  public_key_ = base::base64_encode(read_file(dir_ / "key.pub"));
  available_ = true;
}

std::string MinisignKeys::sign(const std::string& bytes, bool legacy,
                               const std::string& trusted_comment) const {
  // sign is const and may be called repeatedly, so a counter gives each package its own file name.
  static std::atomic<int> serial = 0;
  auto package = dir_ / ("package-" + std::to_string(serial++));
  write_file(package, bytes);
  return sign_file(package, legacy, trusted_comment);
}

std::string MinisignKeys::sign_file(const std::filesystem::path& file, bool legacy,
                                    const std::string& trusted_comment) const {
  static std::atomic<int> serial = 0;
  auto signature = dir_ / ("signature-" + std::to_string(serial++) + ".minisig");
  std::vector<std::string> args{kMinisign, "-S",           "-s", (dir_ / "key.sec").string(),
                                "-m",      file.string(),  "-x", signature.string(),
                                "-t",      trusted_comment};
  if (legacy) args.push_back("-l");
  auto signed_ = run_process(kMinisign, args);
  // An empty string tells the caller that signing failed.
  if (signed_.exit_code != 0) return {};
  return base::base64_encode(read_file(signature));
}

}  // namespace wendrova::testing
