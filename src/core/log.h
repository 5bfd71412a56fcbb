// Log lines are formatted by the caller and handed to an injected sink. The
// default sink (an empty Logf) discards them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>

#include "core/error.h"

namespace tendra {

using Logf = std::function<void(const std::string& line)>;

template <typename... Args>
void Log(const Logf& sink, fmt::format_string<Args...> f, Args&&... args) {
  if (sink) sink(fmt::format(f, std::forward<Args>(args)...));
}

// A sink that puts prefix in front of each line and passes it on.
inline Logf PrefixLog(Logf sink, std::string prefix) {
  if (!sink) return {};
  return [sink = std::move(sink), prefix = std::move(prefix)](const std::string& line) { sink(prefix + line); };
}

}  // namespace tendra
