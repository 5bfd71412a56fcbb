// The records and numbers of OpenH264's encoder API as the pinned release
// (library ABI 8, x86_64) lays them out. ABI 8 added rPsnr to SLayerBSInfo
// and three bools to SSourcePicture; code built for ABI 7 reads garbage from
// it. Only what the encoder uses is written out; the offsets are checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tendra::oh264 {

// Positions in the encoder object's function table.
enum Slot : int { kInitialize = 0, kUninitialize = 3, kEncodeFrame = 4, kForceIntraFrame = 6, kSetOption = 7 };

// SetOption numbers (ENCODER_OPTION).
enum Option : int {
  kOptionIDRInterval = 1,
  kOptionFrameRate = 4,
  kOptionBitrate = 5,
  kOptionMaxBitrate = 6,
  kOptionFrameSkip = 9,
  kOptionTraceLevel = 25,
};

inline constexpr int kScreenContentRealTime = 1;  // EUsageType
inline constexpr int kRCBitrateMode = 1;           // RC_MODES
inline constexpr int kColorI420 = 23;              // EVideoFormatType videoFormatI420
inline constexpr int kSpatialLayerAll = 4;         // LAYER_NUM SPATIAL_LAYER_ALL
inline constexpr int kMaxLayers = 128;             // MAX_LAYER_NUM_OF_FRAME

// EVideoFrameType
enum FrameType : int { kFrameInvalid = 0, kFrameIDR = 1, kFrameI = 2, kFrameP = 3, kFrameSkip = 4 };

struct SEncParamBase {
  int iUsageType;
  int iPicWidth;
  int iPicHeight;
  int iTargetBitrate;
  int iRCMode;
  float fMaxFrameRate;
};

struct SSourcePicture {
  int iColorFormat;
  int iStride[4];
  unsigned char* pData[4];
  int iPicWidth;
  int iPicHeight;
  long long uiTimeStamp;
  bool bPsnrY;
  bool bPsnrU;
  bool bPsnrV;
};

struct SLayerBSInfo {
  unsigned char uiTemporalId;
  unsigned char uiSpatialId;
  unsigned char uiQualityId;
  int eFrameType;
  unsigned char uiLayerType;
  int iSubSeqId;
  int iNalCount;
  int* pNalLengthInByte;
  unsigned char* pBsBuf;
  float rPsnr[3];
};

struct SFrameBSInfo {
  int iLayerNum;
  SLayerBSInfo sLayerInfo[kMaxLayers];
  int eFrameType;
  int iFrameSizeInBytes;
  long long uiTimeStamp;
};

struct SBitrateInfo {
  int iLayer;
  int iBitrate;
};

static_assert(sizeof(SEncParamBase) == 24);
static_assert(sizeof(SSourcePicture) == 80 && offsetof(SSourcePicture, pData) == 24 &&
              offsetof(SSourcePicture, uiTimeStamp) == 64);
static_assert(sizeof(SLayerBSInfo) == 56 && offsetof(SLayerBSInfo, eFrameType) == 4 &&
              offsetof(SLayerBSInfo, iNalCount) == 16 && offsetof(SLayerBSInfo, pNalLengthInByte) == 24 &&
              offsetof(SLayerBSInfo, pBsBuf) == 32);
static_assert(sizeof(SFrameBSInfo) == 7192 && offsetof(SFrameBSInfo, sLayerInfo) == 8 &&
              offsetof(SFrameBSInfo, eFrameType) == 7176 && offsetof(SFrameBSInfo, iFrameSizeInBytes) == 7180 &&
              offsetof(SFrameBSInfo, uiTimeStamp) == 7184);

// Later releases append fields to both records that the library may write:
// the buffers handed to it are this big and zeroed before every call.
inline constexpr size_t kSourceRoom = 1024;
inline constexpr size_t kFrameInfoRoom = 16 * 1024;

// The exported entry points.
using CreateFn = int (*)(void** encoder);
using DestroyFn = void (*)(void* encoder);

// The function-table entries, each called with the encoder object first.
using InitializeFn = int (*)(void* self, const SEncParamBase* param);
using UninitializeFn = int (*)(void* self);
using EncodeFrameFn = int (*)(void* self, const SSourcePicture* src, SFrameBSInfo* info);
using ForceIntraFrameFn = int (*)(void* self, bool idr, int layer);
using SetOptionFn = int (*)(void* self, int option, void* value);

// The entry at position slot of the object's function table.
template <typename Fn>
Fn entry(void* encoder, int slot) {
  void* const* table = *static_cast<void* const* const*>(encoder);
  return reinterpret_cast<Fn>(table[slot]);
}

}  // namespace tendra::oh264
