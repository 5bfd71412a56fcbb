/*
 * Reads the process's user, its login session and the kernel's name from the system, and answers
 * each failure with a fallback value, so callers need no error path.
 */
#include "desktop/session_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace tendra {

uint32_t ParseSessionID(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be used up: "12a" stops before the a and gives 0, as does 4294967296,
  // which overflows.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

uint32_t LoginSessionID() {
  const char* v = std::getenv(kSessionIDVariable);
  return v ? ParseSessionID(v) : 0;
}

std::string ProcessUser() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  // The name points into buf, so it is copied before buf goes.
  return found->pw_name ? std::string(found->pw_name) : std::string();
}

std::string OSName() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace tendra
