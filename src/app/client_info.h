// The description of this computer that the CRM receives at registration.
#pragma once

#include <string>
#include <string_view>

#include "crm/records.h"

namespace tendra {

inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kBrandID = "velto";
inline constexpr const char* kOSReleasePath = "/etc/os-release";

// Host name, user, OS description and version, read once at start.
ClientInfo clientInfo();

// PRETTY_NAME of /etc/os-release, or "Linux" and the kernel release.
std::string osDescription();

// The parts, with their inputs given, for tests.
std::string userName(std::string_view username, std::string_view user);
std::string osDescriptionFrom(const std::string& osReleasePath, std::string_view kernelRelease);

}  // namespace tendra
