// Who and where the desktop runs: the process's user and the login session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tendra {

// The environment variable that carries the login session's id.
inline constexpr const char* kSessionIDVariable = "XDG_SESSION_ID";

// The id as a number when the text is a plain decimal that fits 32 bits
// (logind also hands out ids like "c2"); 0 otherwise.
uint32_t ParseSessionID(std::string_view text);

// ParseSessionID of XDG_SESSION_ID, 0 when it is not set.
uint32_t LoginSessionID();

// The name of the user the process runs as; empty when it has no entry.
std::string ProcessUser();

// The operating system as its kernel names itself, with the release (for
// example "Linux 6.1.0-18-amd64"); "Linux" when uname fails.
std::string OSName();

}  // namespace tendra
