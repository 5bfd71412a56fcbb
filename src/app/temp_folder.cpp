/*
 * Creates a fresh, randomly named folder for a run and deletes it with its contents. A failure to
 * create comes back as an error, a failure to delete is dropped.
 */
#include "app/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace tendra {

Result<TempFolder> TempFolder::Create() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Errorf("no temporary directory: {}", ec.message());
  std::string pattern = (dir / (std::string(kTempFolderPrefix) + "XXXXXX")).string();
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp makes the folder with mode 0700 and fails rather than reuse one.
  if (mkdtemp(buf.data()) == nullptr) return Errorf("create {}: {}", pattern, std::strerror(errno));
  return TempFolder(std::string(buf.data()));
}

void TempFolder::Remove() {
  if (path_.empty()) return;
  RemoveAll(path_);
  // The empty path makes a later call, such as the destructor's, do nothing.
  path_.clear();
}

void TempFolder::RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace tendra
