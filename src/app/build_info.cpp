/*
 * Turns two build macros into a BuildInfo and stops the compile when either one is undefined.
 */
#include "app/build_info.h"

#ifndef TENDRA_BUILD_MARKER
#error "TENDRA_BUILD_MARKER must be defined by the build"
#endif
#ifndef TENDRA_DEFAULT_CRM
#error "TENDRA_DEFAULT_CRM must be defined by the build"
#endif

namespace tendra {

BuildInfo ThisBuild() { return BuildInfo{TENDRA_BUILD_MARKER, TENDRA_DEFAULT_CRM}; }

}  // namespace tendra
