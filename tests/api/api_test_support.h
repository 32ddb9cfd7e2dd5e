// Helpers of the API tests: a plain-codec installation store in a test folder.
#pragma once

#include <filesystem>

#include "api/install.h"

namespace wendrova::api {

// The record "install" stored as plain JSON in dir, without the process-wide store decision.
inline InstallStore plain_install_store(const std::filesystem::path& dir) {
  InstallStore store;
  store.data_dir = dir;
  store.records = storage::ProtectedStore{dir, false};
  store.name = std::string(kInstallRecord);
  return store;
}

}  // namespace wendrova::api
