#include "app/client_info.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tendra {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of an os-release assignment: unquoted, or in single or double
// quotes with backslash escapes in the double-quoted form.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string userName(std::string_view username, std::string_view user) {
  std::string_view name = !username.empty() ? username : user;
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string osDescriptionFrom(const std::string& osReleasePath, std::string_view kernelRelease) {
  std::ifstream in(osReleasePath);
  std::string line, pretty;
  // Like a shell reading the file, a later assignment wins.
  while (in && std::getline(in, line)) {
    std::string_view l = line;
    if (l.starts_with("PRETTY_NAME=")) pretty = unquote(l.substr(12));
  }
  if (!pretty.empty()) return pretty;
  std::string fallback = "Linux";
  if (!kernelRelease.empty()) fallback += " " + std::string(kernelRelease);
  return fallback;
}

std::string osDescription() {
  struct utsname u {};
  std::string release;
  if (uname(&u) == 0) release = u.release;
  return osDescriptionFrom(kOSReleasePath, release);
}

ClientInfo clientInfo() {
  return ClientInfo{
      .Computer = hostName(),
      .User = userName(envOr("USERNAME"), envOr("USER")),
      .OS = osDescription(),
      .Version = kAppVersion,
  };
}

}  // namespace tendra
