// The brand that this program is built for.
#pragma once

#include "records/view.h"

namespace tendra {

// Velto Networks, with the logo embedded at build time.
Brand BuiltinBrand();

}  // namespace tendra
