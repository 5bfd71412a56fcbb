// This platform's top level: "/" with the user's mounted volumes, and the
// XDG user folders.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "files/files.h"

namespace tendra {

namespace {

// Mount points escape space, tab, newline and backslash as octal.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Four bytes must remain, the backslash and three digits, so that the reads below stay inside
    // s.
    if (s[i] == '\\' && s.size() - i >= 4 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A file that cannot be opened reads as empty text, so its callers need no error path:
// mountedRoots then returns just "/", and userDirPlaces falls back to the desktop.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty result makes mountedRoots leave out the per-user media folders.
std::string userName() {
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "";
}

std::string homeDir() {
  // An empty HOME counts as unset, and the password database is asked instead.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "";
}

bool isFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> mountedRoots(std::string_view mounts, std::string_view user,
                                      const std::function<bool(const std::string&)>& readable) {
  // The root is listed first and without asking readable, so the result is never empty.
  std::vector<std::string> out{"/"};
  // The closing slash of each prefix keeps "/mntbackup" from passing as a volume under "/mnt".
  std::vector<std::string> prefixes{"/mnt/"};
  if (!user.empty()) {
    prefixes.push_back(fmt::format("/media/{}/", user));
    prefixes.push_back(fmt::format("/run/media/{}/", user));
  }
  std::istringstream in{std::string(mounts)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, point;
    if (!(fields >> dev >> point)) continue;
    // Unescaping must follow the split into fields: a space in a mount point is still "\040" there
    // and does not break the field in two.
    point = unescapeMount(point);
    // A volume mounted on /mnt itself is one too.
    bool under = point == "/mnt";
    for (const auto& p : prefixes) under = under || point.starts_with(p);
    // One point can be mounted over several times and then has several lines; it is listed once.
    if (!under || std::find(out.begin(), out.end(), point) != out.end()) continue;
    if (readable(point)) out.push_back(point);
  }
  return out;
}

namespace {

// A value as xdg-user-dirs-update writes it: in double quotes, with \\, \",
// \$ and \` escaped as the shell does; white space may follow.
std::optional<std::string> shellQuoted(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  // The size check also stops a lone quote, which would otherwise serve as both the opening and
  // the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // Stepping past the backslash copies the escaped character unseen, so an escaped quote does
      // not count as the end of the value.
      out += v[++i];
    } else if (v[i] == '"') {
      return std::nullopt;  // a quote that ends the value early
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

// Works in two passes: the lines are first gathered by key, then the known keys are looked up in
// their fixed order, so the order of the file does not affect the result.
std::vector<Place> userDirPlaces(std::string_view userDirs, const std::string& home,
                                 const std::function<bool(const std::string&)>& isDir) {
  struct known {
    const char* key;
    const char* name;
  };
  static constexpr known kKnown[] = {{"XDG_DESKTOP_DIR", "Desktop"},
                                     {"XDG_DOCUMENTS_DIR", "Documents"},
                                     {"XDG_DOWNLOAD_DIR", "Downloads"},
                                     {"XDG_PICTURES_DIR", "Pictures"}};
  // Lines are KEY="$HOME/sub" or KEY="/absolute"; a folder set to $HOME
  // itself is switched off.
  std::map<std::string, std::string> set;
  std::istringstream in{std::string(userDirs)};
  std::string line;
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    auto eq = line.find('=', b);
    if (eq == std::string::npos) continue;
    std::string key = line.substr(b, eq - b);
    auto quoted = shellQuoted(std::string_view(line).substr(eq + 1));
    if (!quoted) continue;
    const std::string& val = *quoted;
    std::string path;
    if (val.starts_with("$HOME")) {
      // Drops the five characters of "$HOME": with the home /home/u, "$HOME/Docs" becomes
      // "/home/u/Docs".
      path = home + val.substr(5);
    } else if (val.starts_with('/')) {
      path = val;
    } else {
      continue;
    }
    // A later line for the same key replaces the earlier one, as it would in a shell.
    set[key] = path;
  }
  std::vector<Place> out;
  for (const auto& k : kKnown) {
    std::string path;
    if (auto it = set.find(k.key); it != set.end()) {
      path = it->second;
    } else if (std::string_view(k.key) == "XDG_DESKTOP_DIR") {
      // Only the desktop has a default; the other folders are left out unless the file sets them.
      path = home + "/Desktop";
    } else {
      continue;
    }
    path = cleanPath(path);
    // Both sides are cleaned, so "$HOME/" is recognised as the home folder and skipped just like
    // "$HOME". The disk is asked last, for absolute paths only.
    if (path.empty() || path == cleanPath(home) || !isAbs(path) || !isDir(path)) continue;
    out.push_back(Place{k.name, path});
  }
  return out;
}

std::vector<std::string> DefaultRoots() {
  return mountedRoots(readAll("/proc/self/mounts"), userName(),
                      [](const std::string& p) { return ::access(p.c_str(), R_OK | X_OK) == 0; });
}

std::vector<Place> DefaultPlaces() {
  const std::string home = homeDir();
  if (home.empty()) return {};
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules demand.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    config = x;
  } else {
    config = home + "/.config";
  }
  return userDirPlaces(readAll(config + "/user-dirs.dirs"), home, isFolder);
}

}  // namespace tendra
