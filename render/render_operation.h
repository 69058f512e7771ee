/*
 * Pairs a numeric operation code with a variant of plain payload structs, so that one record shape
 * carries every change. A producer passes the code, the view id and a filled payload to the
 * constructor; the consumer looks at type and asks As for the struct it expects. Nothing here ties
 * a code to a payload, so both sides must agree on the pairing, and a mismatch shows only as null
 * from As.
 */
#pragma once
// The record that changes the scene: made on any thread, handed over by
// unique ownership, consumed on the GL thread. The payload is typed by the
// operation type.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace lynx {
// Declared only, since FramePayload holds a pointer and needs no complete type.
class VideoFrame;
}

namespace avcore {

namespace op_type {
// Bit marking an operation for a view.
inline constexpr uint32_t kViewBit = 0x10000;
// Among the codes below only kEffectParamsAlt has this bit. That code lacks kViewBit, so a test
// for kViewBit alone misses it.
inline constexpr uint32_t kRoutedBit = 0x10000000;

// View configuration.
inline constexpr uint32_t kFilterCallback = 0x10034;
inline constexpr uint32_t kEffectParams = 0x10038;
inline constexpr uint32_t kEffectParamsAlt = 0x10000086;
inline constexpr uint32_t kAdaptTexture = 0x1003a;
inline constexpr uint32_t kAdaptPreview = 0x1003c;
inline constexpr uint32_t kAdaptPlanes = 0x1003e;
inline constexpr uint32_t kImagePath = 0x10040;
inline constexpr uint32_t kPlacement = 0x10044;
inline constexpr uint32_t kFrame = 0x10045;
inline constexpr uint32_t kAdaptMatrix = 0x1004d;
inline constexpr uint32_t kAspect = 0x1004f;
inline constexpr uint32_t kAlpha = 0x10051;
inline constexpr uint32_t kBitmap = 0x10053;
inline constexpr uint32_t kPosition = 0x1005b;
inline constexpr uint32_t kRotation = 0x1005d;
inline constexpr uint32_t kBlend = 0x1005f;
inline constexpr uint32_t kSize = 0x10061;
inline constexpr uint32_t kFlipX = 0x10063;
inline constexpr uint32_t kFlipY = 0x10064;
inline constexpr uint32_t kEnable = 0x10068;
inline constexpr uint32_t kFinish = 0x1006a;

// Canvas operations.
inline constexpr uint32_t kCreateCamera = 0x10006c;
inline constexpr uint32_t kCreateBasic = 0x10006d;
inline constexpr uint32_t kNothing = 0x10006e;
inline constexpr uint32_t kCreatePlayer = 0x10006f;
inline constexpr uint32_t kCreateVideo = 0x100070;
inline constexpr uint32_t kCreateParticle = 0x100071;
inline constexpr uint32_t kCreateImage = 0x100072;
inline constexpr uint32_t kCreateAdapt = 0x100073;
inline constexpr uint32_t kDestroyView = 0x100074;
inline constexpr uint32_t kCancelViewAnimation = 0x100075;
inline constexpr uint32_t kDelAnimation1 = 0x1000077;
inline constexpr uint32_t kDelAnimation2 = 0x1000078;
inline constexpr uint32_t kDelAnimation3 = 0x1000079;
inline constexpr uint32_t kFramesAnimation = 0x100007a;
inline constexpr uint32_t kDelAnimation4 = 0x100007b;
inline constexpr uint32_t kDelAnimation5 = 0x100007c;
inline constexpr uint32_t kDelAnimation6 = 0x100007d;
inline constexpr uint32_t kDisplayAnimation = 0x100007e;
inline constexpr uint32_t kCancelAnimation = 0x100007f;
}  // namespace op_type

// Payloads, one per operation shape, fields in record order.
struct Vec3Payload {  // position, size
  float x = 0, y = 0, z = 0;
};
struct RotationPayload {
  float angle = 0;
  float x = 0, y = 0, z = 0;
};
struct UintPayload {  // texture name, flag, blend factor
  uint32_t value = 0;
};
struct PlanesPayload {
  uint32_t y = 0, uv = 0;
};
struct FloatPayload {  // alpha
  float value = 0;
};
struct AspectPayload {
  float aspect = 0, alignment = 0;
};
// The default is all zeros, not the identity, so the producer has to fill in all 16 values.
struct MatrixPayload {
  float m[16] = {};
};
struct PathPayload {
  std::string path;
};
// By default this is the origin, unit size and no rotation. BitmapPayload reuses it and
// FramesPayload repeats the same defaults.
struct PlacementPayload {
  std::string path;
  float pos[3] = {0, 0, 0};
  float size[3] = {1, 1, 1};
  float angle = 0;
  float axis[3] = {0, 0, 0};
  int32_t texture_flags = 0;
  bool flip_vertical = false;
  bool flip_horizontal = false;
};
struct BitmapPayload {
  int32_t width = 0, height = 0;
  int32_t row_bytes = 0;  // not read
  uint32_t reserved = 0;
  // RGBA from malloc; taken over by the view, freed with the record otherwise.
  std::unique_ptr<uint8_t, void (*)(void*)> pixels{nullptr, std::free};
  PlacementPayload placement;  // without path
};
// The record does not keep the frame alive. It must be consumed before the call that supplied the
// pointer returns, or the pointer dangles.
struct FramePayload {
  lynx::VideoFrame* frame = nullptr;  // borrowed for the call
};
using FrameFilterCallback = std::function<int32_t(int32_t texture, int32_t width, int32_t height,
                                                  int64_t extra)>;
struct FilterCallbackPayload {
  // Empty by default, and calling an empty std::function throws, so test it first.
  FrameFilterCallback callback;
};
struct EffectPayload {
  // Counts entries of image_paths, whose indices run from 0 to 3, so it has to stay within 0 to 4.
  int32_t image_count = 0;
  std::string vertex_source;
  std::string fragment_source;
  std::string image_paths[4];
};
struct AnimationPayload {
  int64_t interval = 0;
  int64_t hold = 0;
  int32_t repeat = 0;
  int32_t easing = 0;
};
struct TimeSection {
  int64_t begin = 0;
  int64_t end = 0;
  bool shrink = false;
  int64_t min_time = 0;
  int64_t max_time = 0;
};
// The vectors are sized independently and nothing here checks that their lengths match.
struct FramesPayload {
  AnimationPayload animation;
  uint32_t reserved = 0;
  int32_t cache_mode = 0;
  int64_t natural_duration = 0;
  std::vector<std::string> paths;
  std::vector<int32_t> pictures;
  std::vector<int64_t> start_times;
  std::vector<TimeSection> sections;
  float pos[3] = {0, 0, 0};
  float size[3] = {1, 1, 1};
  float angle = 0;
  float axis[3] = {0, 0, 0};
  bool mirror = false;
};

using OperationPayload =
    std::variant<std::monostate, Vec3Payload, RotationPayload, UintPayload, PlanesPayload,
                 FloatPayload, AspectPayload, MatrixPayload, PathPayload, PlacementPayload,
                 BitmapPayload, FramePayload, FilterCallbackPayload, EffectPayload,
                 AnimationPayload, FramesPayload>;

// Can be moved but not copied, because BitmapPayload owns its pixels through a unique_ptr and that
// makes the whole variant move-only.
struct RenderOperation {
  RenderOperation() = default;
  // For operations without data: the payload stays std::monostate, and As returns null for each
  // payload struct.
  RenderOperation(uint32_t t, int32_t view) : type(t), view_id(view) {}
  // The variant picks its alternative from the type of p. A BitmapPayload must be passed with
  // std::move; other payloads passed as lvalues are copied.
  template <typename P>
  RenderOperation(uint32_t t, int32_t view, P&& p)
      : type(t), view_id(view), payload(std::forward<P>(p)) {}

  // The payload as P, or null when it holds another shape.
  template <typename P>
  P* As() {
    // The pointer leads into this record and ends with it or with the next assignment to payload.
    // Check type first: position and size both use Vec3Payload, so a non-null result does not tell
    // them apart.
    return std::get_if<P>(&payload);
  }

  int64_t start = 0;
  int64_t duration = 0;
  uint32_t type = 0;
  // No constructor sets object_id, layer_id, start or duration; they stay 0 until the producer
  // assigns them.
  int32_t object_id = 0;
  int32_t layer_id = 0;
  int32_t view_id = 0;
  OperationPayload payload;
};

using EffectParams = RenderOperation;  // with an EffectPayload

}  // namespace avcore
