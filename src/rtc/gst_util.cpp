/*
 * Starts GStreamer and turns its errors into text, taking ownership of each GError it is given.
 */
#include "rtc/gst_util.h"

#include <mutex>

namespace tendra {

Error ensureGStreamer() {
  static std::once_flag once;
  static Error failure;
  // The outcome is kept either way: once an element was found missing, later calls return that
  // same error without looking again.
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = NewError("gstreamer: " + takeGError(err));
      return;
    }
    for (const char* name : {"webrtcbin", "appsrc", "h264parse", "rtph264pay", "dtlssrtpdec", "sctpenc", "nicesrc"}) {
      GRef<GstElementFactory> f(gst_element_factory_find(name));
      if (!f) {
        failure = Errorf("gstreamer element {} is not installed", name);
        return;
      }
    }
  });
  return failure;
}

std::string takeGError(GError* err) {
  if (!err) return "";
  std::string text = err->message ? err->message : "unknown error";
  g_error_free(err);
  return text;
}

}  // namespace tendra
