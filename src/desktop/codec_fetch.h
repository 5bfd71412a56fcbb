// The download of codec libraries (OpenH264) over the CRM client's HTTPS
// stack: system CA store, certificate and host checks on.
#pragma once

#include "video/openh264.h"

namespace tendra {

// A plain GET limited to OpenH264DownloadTimeout in all.
FetchFunc CodecFetch();

}  // namespace tendra
