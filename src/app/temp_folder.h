// The private data folder of one run, removed with everything in it at the end.
#pragma once

#include <string>

#include "core/result.h"

namespace tendra {

inline constexpr const char* kTempFolderPrefix = "Tendra-";

class TempFolder {
 public:
  // Makes "Tendra-" plus a random suffix (mode 0700) in the system's
  // temporary directory ($TMPDIR, else /tmp).
  static Result<TempFolder> Create();

  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder() { Remove(); }

  const std::string& Path() const { return path_; }
  // Removes the folder and everything in it (symbolic links are removed,
  // never followed). Safe to call twice.
  void Remove();
  // The same for a path taken earlier from Path(): for a last clean-up on
  // another thread, which must not touch this object.
  static void RemoveAll(const std::string& path);

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tendra
