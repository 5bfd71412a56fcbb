// What a desktop needs of the codecs: the download of codec libraries
// (OpenH264) over the CRM client's HTTPS stack (system CA store, certificate
// and host checks on), and the encoders' facts for diagnostics.
#pragma once

#include "records/desktop.h"
#include "video/avcodec_encoder.h"
#include "video/openh264.h"

namespace tendra {

// A plain GET limited to OpenH264DownloadTimeout in all.
FetchFunc CodecFetch();

// Puts a listing of this platform's system encoders under the keys of the
// Windows ones, and OpenH264's status as it is now.
void DescribeEncoders(Diag& d, EncoderListing listed);

}  // namespace tendra
