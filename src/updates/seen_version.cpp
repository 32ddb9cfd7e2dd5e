/*
 * Stores the given version as the whole content of one small text file.
 */
#include "updates/seen_version.h"

#include "storage/data_dir.h"

namespace wendrova::updates {

void write_seen_version(const std::filesystem::path& dir, const std::string& version) {
  (void)storage::write_atomic(dir / "seen-version.txt", version);
}

}  // namespace wendrova::updates
