// The description of this computer that the CRM receives at registration.
#pragma once

#include <string>
#include <string_view>

#include "crm/records.h"

namespace tendra {

inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kBrandID = "velto";

// Host name, user, OS description and version, read once at start.
ClientInfo clientInfo();

// PRETTY_NAME of os-release, or "Linux" and the kernel release.
std::string osDescription();

// The parts, with their inputs given, for tests.
std::string userName(std::string_view username, std::string_view user);
// prettyName, or the fallback when it is empty.
std::string osDescriptionFrom(std::string_view prettyName, std::string_view kernelRelease);

}  // namespace tendra
