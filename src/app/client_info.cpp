/*
 * Collects the computer's description from the environment, uname, gethostname and GLib, and
 * passes the raw strings to helpers that choose between them. A lookup that fails becomes an empty
 * string, not an error.
 */
#include "app/client_info.h"

#include <glib.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace tendra {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer's last byte is zeroed and withheld from gethostname, so even a name that was cut
  // off stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string userName(std::string_view username, std::string_view user) {
  std::string_view name = !username.empty() ? username : user;
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string osDescriptionFrom(std::string_view prettyName, std::string_view kernelRelease) {
  if (!prettyName.empty()) return std::string(prettyName);
  std::string fallback = "Linux";
  if (!kernelRelease.empty()) fallback += " " + std::string(kernelRelease);
  return fallback;
}

std::string osDescription() {
  // GLib reads /etc/os-release, else /usr/lib/os-release, with shell quoting.
  gchar* pretty = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME);
  const std::string name = pretty != nullptr ? pretty : "";
  g_free(pretty);
  struct utsname u {};
  std::string release;
  if (uname(&u) == 0) release = u.release;
  return osDescriptionFrom(name, release);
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
