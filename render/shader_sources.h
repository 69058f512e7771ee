/*
 * Declares the shader texts as constant char arrays that are defined elsewhere, so includers share
 * one copy and a changed shader text leaves this header alone. The arrays have no bound here, so
 * sizeof cannot be applied to them through this header.
 */
#pragma once
// GLSL ES 1.00 sources of the render engine's programs.
namespace avcore {
namespace shader_sources {

// The extern matters: a const array at namespace scope has internal linkage by default, so a
// definition that neither sees this declaration nor repeats extern would not link.
extern const char kFullScreenVertex[];
extern const char kTransformedVertex[];
extern const char kParticleVertex[];
extern const char kSakuraVertex[];
extern const char kBlurRelayVertex[];
extern const char kMergeVertex[];
extern const char kLumaVertex[];
extern const char kChromaVertex[];
extern const char kPairVertex[];

extern const char kTexelHighp[];
extern const char kParticleFragment[];
extern const char kSakuraFragment[];
extern const char kSpiritFragment[];
extern const char kPreviewBeauty18Fragment[];
extern const char kPreviewBeauty10Fragment[];
extern const char kColorExchangeFragment[];
extern const char kBlurRelayFragment[];
extern const char kI420Fragment[];
extern const char kI420spFragment[];
extern const char kJ420Fragment[];
extern const char kJ420spFragment[];
extern const char kNV21FullFragment[];
extern const char kRGBAFragment[];
extern const char kBGRAFragment[];
extern const char kJ444Fragment[];
extern const char kMerScreenFragment[];
extern const char kMerMinusFragment[];
extern const char kMerDarkFragment[];
extern const char kMerAddFragment[];
extern const char kMerSimpleFragment[];
extern const char kRGBToYFragment[];
extern const char kRGBToUFragment[];
extern const char kRGBToVFragment[];
extern const char kRGBToUVFragment[];

}  // namespace shader_sources
}  // namespace avcore
