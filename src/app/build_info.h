// Settings fixed when the program is built.
#pragma once

#include <string>

namespace tendra {

struct BuildInfo {
  std::string Marker;      // "1" in test builds, empty in release builds
  std::string DefaultCRM;  // the CRM base address of the built-in brand

  bool IsTestBuild() const { return Marker == "1"; }
};

// The settings of this executable (build_info.cpp, compiled per executable).
BuildInfo ThisBuild();

}  // namespace tendra
