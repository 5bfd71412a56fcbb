// A stand-in for the OpenH264 library: the two exports, an encoder object
// whose function table records every call as a line of text, and outputs
// that the test chooses. Loaded with dlopen like the real library.
#include <cstring>
#include <string>
#include <vector>

#include "video/openh264_abi.h"

using namespace tendra::oh264;

namespace {

// Everything the test controls or reads back sits in this one object, shared by the exports and
// the table functions. The three return codes are handed out as they are, with 0 for success.
struct fakeState {
  std::string calls;
  int createRc = 0;
  int initRc = 0;
  int encodeRc = 0;
  int frameType = -1;  // -1: IDR on the first frame and after ForceIntraFrame, else P
  int layers = -1;     // -1: what the frame type needs; anything else is reported as it is
  bool forced = true;  // the next frame is an IDR
};
fakeState state;

// Annex B units the fake writes.
const std::vector<unsigned char> sps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f};
const std::vector<unsigned char> pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
const std::vector<unsigned char> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
const std::vector<unsigned char> pslice = {0, 0, 0, 1, 0x41, 0x9a, 0x02};

// The layers handed to the caller point into this buffer and into nalLens, so an output must be
// consumed before the next EncodeFrame overwrites both.
std::vector<unsigned char> bits;
int nalLens[3];

void record(const std::string& line) { state.calls += line + "\n"; }

// The frame rate is cut to a whole number for the log, so 29.97 is recorded as 29.
int initialize(void*, const SEncParamBase* p) {
  record("Initialize usage=" + std::to_string(p->iUsageType) + " size=" + std::to_string(p->iPicWidth) + "x" +
         std::to_string(p->iPicHeight) + " bitrate=" + std::to_string(p->iTargetBitrate) +
         " rc=" + std::to_string(p->iRCMode) + " fps=" + std::to_string(static_cast<int>(p->fMaxFrameRate)));
  return state.initRc;
}

int uninitialize(void*) {
  record("Uninitialize");
  return 0;
}

int encodeFrame(void*, const SSourcePicture* src, SFrameBSInfo* info) {
  record("EncodeFrame format=" + std::to_string(src->iColorFormat) + " size=" + std::to_string(src->iPicWidth) + "x" +
         std::to_string(src->iPicHeight) + " strides=" + std::to_string(src->iStride[0]) + "," +
         std::to_string(src->iStride[1]) + "," + std::to_string(src->iStride[2]) + "," +
         std::to_string(src->iStride[3]) + " ts=" + std::to_string(src->uiTimeStamp));
  // A failing call returns before the forced flag is used up, so the IDR is still due on the next
  // successful call.
  if (state.encodeRc != 0) return state.encodeRc;
  int type = state.frameType >= 0 ? state.frameType : (state.forced ? kFrameIDR : kFrameP);
  // Cleared for a chosen frame type and for a skipped frame too, not only when an IDR is written.
  state.forced = false;
  info->eFrameType = type;
  // A skipped frame leaves the layer count and the frame size as the caller set them.
  if (type == kFrameSkip) return 0;
  bits.clear();
  SLayerBSInfo& l = info->sLayerInfo[0];
  if (type == kFrameIDR) {
    // Parameter sets in one layer, the slice in the next, as the library does.
    bits.insert(bits.end(), sps.begin(), sps.end());
    bits.insert(bits.end(), pps.begin(), pps.end());
    // The slice starts after both parameter sets, 8 + 8 = 16 bytes in; with its own 9 bytes the
    // frame has 25.
    const size_t at = bits.size();
    bits.insert(bits.end(), idr.begin(), idr.end());
    nalLens[0] = static_cast<int>(sps.size());
    nalLens[1] = static_cast<int>(pps.size());
    nalLens[2] = static_cast<int>(idr.size());
    l.iNalCount = 2;
    // Pointers into bits are taken only after the last insert, because growing the vector may move
    // its storage.
    l.pNalLengthInByte = nalLens;
    l.pBsBuf = bits.data();
    SLayerBSInfo& v = info->sLayerInfo[1];
    v.iNalCount = 1;
    // The lengths of both layers share one array: entries 0 and 1 belong to the parameter sets,
    // entry 2 to the slice.
    v.pNalLengthInByte = nalLens + 2;
    v.pBsBuf = bits.data() + at;
    info->iLayerNum = 2;
  } else {
    bits.insert(bits.end(), pslice.begin(), pslice.end());
    nalLens[0] = static_cast<int>(pslice.size());
    l.iNalCount = 1;
    l.pNalLengthInByte = nalLens;
    l.pBsBuf = bits.data();
    info->iLayerNum = 1;
  }
  // Only the reported count changes. The layer entries and the frame size still describe what was
  // written, so a test can present a count that does not match them.
  if (state.layers != -1) info->iLayerNum = state.layers;
  info->iFrameSizeInBytes = static_cast<int>(bits.size());
  return 0;
}

int forceIntraFrame(void*, bool idr, int layer) {
  record(std::string("ForceIntraFrame ") + (idr ? "true" : "false") + " " + std::to_string(layer));
  // Set whatever the idr argument says; the argument shows up only in the recorded line.
  state.forced = true;
  return 0;
}

// The option number decides what value points to, so each case must cast to the type the caller
// passes. An unknown option is logged as "?" without reading through the pointer.
int setOption(void*, int option, void* value) {
  std::string v;
  switch (option) {
    case kOptionIDRInterval:
    case kOptionTraceLevel: v = std::to_string(*static_cast<int*>(value)); break;
    case kOptionFrameRate: v = std::to_string(static_cast<int>(*static_cast<float*>(value))); break;
    case kOptionBitrate:
    case kOptionMaxBitrate: {
      auto* b = static_cast<SBitrateInfo*>(value);
      v = std::to_string(b->iLayer) + "/" + std::to_string(b->iBitrate);
      break;
    }
    case kOptionFrameSkip: v = *static_cast<bool*>(value) ? "true" : "false"; break;
    default: v = "?";
  }
  record("SetOption " + std::to_string(option) + " " + v);
  return 0;
}

int unused(void*) { return 0; }

// Callers find a function by its position, so the order is part of the binary interface. The
// entries named unused hold the places of functions the fake does not model; removing one would
// shift all those after it.
void* table[] = {
    reinterpret_cast<void*>(initialize),      reinterpret_cast<void*>(unused),      reinterpret_cast<void*>(unused),
    reinterpret_cast<void*>(uninitialize),    reinterpret_cast<void*>(encodeFrame), reinterpret_cast<void*>(unused),
    reinterpret_cast<void*>(forceIntraFrame), reinterpret_cast<void*>(setOption),   reinterpret_cast<void*>(unused),
};

// The first word of the object is the pointer to its function table, which is how a caller reaches
// the functions above.
struct fakeEncoder {
  void** vtbl = table;
};
fakeEncoder encoder;

}  // namespace

extern "C" {

// Default visibility keeps the symbol findable by dlsym even when the library is built with hidden
// symbols.
__attribute__((visibility("default"))) int WelsCreateSVCEncoder(void** out) {
  record("WelsCreateSVCEncoder");
  // On failure the caller's pointer is left untouched.
  if (state.createRc != 0) return state.createRc;
  *out = &encoder;
  return 0;
}

__attribute__((visibility("default"))) void WelsDestroySVCEncoder(void* enc) {
  // Comparing the address shows in the log whether the caller gave back the same object it was
  // handed.
  record(enc == &encoder ? "WelsDestroySVCEncoder" : "WelsDestroySVCEncoder of a stranger");
}

// For the test: the calls so far (and forget them), and what comes next.
__attribute__((visibility("default"))) const char* fakeTakeCalls() {
  // Static, so the returned text outlives the call; it is valid until the next one replaces it.
  static std::string taken;
  taken = std::move(state.calls);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  state.calls.clear();
  return taken.c_str();
}

// Replaces all settings at once and makes the next frame an IDR again, but keeps the calls
// recorded so far.
__attribute__((visibility("default"))) void fakeSet(int createRc, int initRc, int encodeRc, int frameType,
                                                    int layers) {
  state.createRc = createRc;
  state.initRc = initRc;
  state.encodeRc = encodeRc;
  state.frameType = frameType;
  state.layers = layers;
  state.forced = true;
}
}
