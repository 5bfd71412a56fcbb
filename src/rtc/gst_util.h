// Small RAII holders for GLib and GStreamer objects, and one-time GStreamer
// start-up.
#pragma once

#include <glib-object.h>
#include <gst/gst.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace tendra {

struct gobjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one reference to a GObject (GstObject included).
template <typename T>
using GRef = std::unique_ptr<T, gobjectUnref>;

struct gstCapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsRef = std::unique_ptr<GstCaps, gstCapsUnref>;

struct gstPromiseUnref {
  void operator()(GstPromise* p) const {
    if (p) gst_promise_unref(p);
  }
};
using PromiseRef = std::unique_ptr<GstPromise, gstPromiseUnref>;

struct gFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, gFree>;

// Initialises GStreamer once per process; returns why it could not.
Error ensureGStreamer();

// The text of a GError (which it frees), or "" for none.
std::string takeGError(GError* err);

}  // namespace tendra
