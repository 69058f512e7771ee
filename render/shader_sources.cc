/*
 * Holds the GLSL ES texts that the shader registry pairs into programs. They carry no version line
 * and so use the ES 1.00 forms attribute, varying and gl_FragColor. A vertex stage hands
 * coordinates to its fragment stage through varyings, whose names and types must agree between the
 * two, so renaming one means editing each partner. Attribute and uniform names are looked up as
 * strings at run time, and a misspelt one is skipped silently. The fragment stages draw textures,
 * convert YUV to RGB, blur, merge two pictures, or pack RGB into Y, U and V samples.
 */
#include "render/shader_sources.h"

namespace avcore {
namespace shader_sources {

// Vertex stages.

const char kFullScreenVertex[] = R"(
attribute vec2 aPos;
varying vec2 vTex;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  vTex = aPos;
}
)";

// Here aVtx is the position and aPos the texture coordinate, unlike the full-screen stage, where
// aPos serves as both. The coordinate is extended to (x, y, 0, 1) so that uTxtMat can shift as
// well as scale, rotate or flip it.
const char kTransformedVertex[] = R"(
attribute vec2 aPos;
attribute vec3 aVtx;
uniform mat4 uProjMat;
uniform mat4 uTxtMat;
varying vec2 vTex;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  vTex = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;
}
)";

// The texture coordinate goes through unchanged, so no uTxtMat is needed. The vertex colour is
// interpolated across the shape.
const char kParticleVertex[] = R"(
attribute vec2 aPos;
attribute vec3 aVtx;
attribute vec4 aColor;
uniform mat4 uProjMat;
varying vec2 vTex;
varying vec4 vColor;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  vTex = aPos;
  vColor = aColor;
}
)";

// One vertex is one point sprite, lit here once per petal. The point size shrinks with depth: w 1,
// projection scale 2, z -4 and uLength 100 give 1 * 2 / 4 * 100 * 0.5 = 25. The columns of rot are
// the petal's axes, and the normal is flipped towards the light so both sides are lit. vFocus is 0
// within uDOF.y of distance uDOF.x. 0.69315 is ln 2, so vDistFade is 1 up to uFade.x and halves
// with each further uFade.y. uFade.y, uFade.z and uDOF.z are divisors and must not be 0.
const char kSakuraVertex[] = R"(
attribute vec4 aPosSak;
attribute vec4 aEulerSak;
uniform mat4 uProjMat;
uniform mat4 uLookMat;
uniform vec3 uOffset;
uniform vec3 uFade;
uniform vec3 uDOF;
uniform float uLength;
varying vec3 vRotX;
varying vec3 vRotY;
varying vec3 vNormal;
varying float vDiffuse;
varying float vSpecular;
varying float vFocus;
varying float vDistFade;
varying float vAlpha;
void main() {
  vec4 pos = uLookMat * vec4(aPosSak.xyz + uOffset, 1.0);
  gl_Position = uProjMat * pos;
  gl_PointSize = aPosSak.w * uProjMat[1][1] / -pos.z * uLength * 0.5;
  float d = length(pos.xyz);
  vAlpha = smoothstep(0.0, 1.0, (d - 0.1) / uFade.z);

  vec3 e = aEulerSak.xyz;
  float cx = cos(e.x);
  float sx = sin(e.x);
  float cy = cos(e.y);
  float sy = sin(e.y);
  float cz = cos(e.z);
  float sz = sin(e.z);
  mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, cx, sx, 0.0, -sx, cx);
  mat3 ry = mat3(cy, 0.0, -sy, 0.0, 1.0, 0.0, sy, 0.0, cy);
  mat3 rz = mat3(cz, sz, 0.0, -sz, cz, 0.0, 0.0, 0.0, 1.0);
  mat3 rot = rx * ry * rz;
  vRotX = rot[0];
  vRotY = rot[1];
  vNormal = rot[2];

  vec3 light = vec3(0.6917144638660746, 0.6917144638660746, -0.20751433915982237);
  vec3 n = rot[2];
  float facing = dot(n, light);
  if (facing < 0.0) {
    n = -n;
    facing = -facing;
  }
  vDiffuse = 0.4 + facing;
  vec3 eye = normalize(-pos.xyz);
  vec3 halfway = normalize(light + eye);
  vSpecular = dot(n, eye) > 0.0 ? pow(max(dot(halfway, n), 0.0), 20.0) : 0.0;
  vFocus = sqrt(clamp((abs(d - uDOF.x) - uDOF.y) / uDOF.z, 0.0, 1.0));
  vDistFade = min(1.0, exp((uFade.x - d) * 0.69315 / uFade.y));
}
)";

// With uAspect as width over height, a step covers equally many pixels both ways: at 800 x 400
// that is 1 pixel across and 2 / 800 * 400 = 1 down. The fixed 800 ties the blur to the picture
// and not to its texels, so at width 1600 a step is two texels.
const char kBlurRelayVertex[] = R"(
attribute vec2 aPos;
uniform float uAspect;
varying vec2 vTex;
varying vec2 vStep;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  vTex = aPos;
  vStep = vec2(1.0 / 800.0, uAspect / 800.0);
}
)";

// vTex2 is vTex with its rows reversed, so 0.25 becomes 0.75. The merge stages read uSrc at vTex
// and the second picture at vTex2, which lets the two have opposite row orders. The flip comes
// after uTxtMat and therefore follows it.
const char kMergeVertex[] = R"(
attribute vec2 aPos;
attribute vec3 aVtx;
uniform mat4 uProjMat;
uniform mat4 uTxtMat;
varying vec2 vTex;
varying vec2 vTex2;
void main() {
  gl_Position = uProjMat * vec4(aVtx, 1.0);
  vTex = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;
  vTex2 = vec2(vTex.x, 1.0 - vTex.y);
}
)";

// Prepares four neighbouring samples for one output pixel, for a target a quarter as wide as the
// source. With width 8, output pixel 0 has its centre at 2/8, and the offsets give 0.5/8, 1.5/8,
// 2.5/8 and 3.5/8, the centres of texels 0 to 3. uImageWidth is the source width in texels and
// must not be 0.
const char kLumaVertex[] = R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 vTex0;
varying vec2 vTex1;
varying vec2 vTex2;
varying vec2 vTex3;
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float w = 1.0 / uImageWidth;
  vTex0 = aPos - vec2(1.5 * w, 0.0);
  vTex1 = aPos - vec2(0.5 * w, 0.0);
  vTex2 = aPos + vec2(0.5 * w, 0.0);
  vTex3 = aPos + vec2(1.5 * w, 0.0);
}
)";

// Shared by the U and the V stage, so both planes are sampled at the same four points; a change
// here moves both together. aVtx is already in clip space, and uImageWidth must not be 0.
const char kChromaVertex[] = R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 vTex0;
varying vec2 vTex1;
varying vec2 vTex2;
varying vec2 vTex3;
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float w = 1.0 / uImageWidth;
  float h = 1.0 / 640.0;
  vTex0 = aPos - vec2(2.0 * w, h);
  vTex1 = aPos - vec2(w, h);
  vTex2 = aPos + vec2(w, h);
  vTex3 = aPos + vec2(2.0 * w, h);
}
)";

// Two samples per output pixel, one source texel to either side of its centre. With width 8 and a
// target two pixels wide, pixel 0 reads at 1/8 and 3/8. These lie on the borders between texels 0
// and 1 and texels 2 and 3, so linear filtering averages each pair; nearest filtering would lose
// that.
const char kPairVertex[] = R"(
attribute vec2 aVtx;
attribute vec2 aPos;
uniform float uImageWidth;
varying vec2 vTex0;
varying vec2 vTex1;
void main() {
  gl_Position = vec4(aVtx, 0.0, 1.0);
  float w = 1.0 / uImageWidth;
  vTex0 = aPos - vec2(w, 0.0);
  vTex1 = aPos + vec2(w, 0.0);
}
)";

// Fragment stages.

const char kTexelHighp[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, vTex);
}
)";

// Multiplies all four channels, so the vertex colour tints the sprite and its alpha fades it.
const char kParticleFragment[] = R"(
precision mediump float;
varying vec2 vTex;
varying vec4 vColor;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, vTex) * vColor;
}
)";

const char kSakuraFragment[] = R"(
precision highp float;
uniform vec3 uFade;
uniform vec3 uDOF;
varying vec3 vRotX;
varying vec3 vRotY;
varying vec3 vNormal;
varying float vDiffuse;
varying float vSpecular;
varying float vFocus;
varying float vDistFade;
varying float vAlpha;
void main() {
  vec2 p = gl_PointCoord * 2.0 - 1.0;
  p.y = -p.y;
  vec3 n = normalize(vNormal);
  if (abs(n.z) < 0.0001) discard;
  // The sprite point projected along the view axis onto the petal plane.
  vec3 q = vec3(p, -(n.x * p.x + n.y * p.y) / n.z);
  vec2 local = vec2(abs(dot(q, vRotX)), dot(q, vRotY));
  const float s = 0.258819045102521;
  const float c = 0.965925826289068;
  vec2 t = vec2(c * local.x - s * local.y, s * local.x + c * local.y);
  vec2 centre = vec2(0.065, 0.024) * 0.5;
  vec2 radii = (t.x < 0.0 ? vec2(0.36, 0.96) : vec2(0.58, 0.96)) * 0.5;
  float r = length((t - centre) / radii) - 1.0;
  if (r > vFocus) discard;
  vec3 colour = mix(vec3(1.0, 0.8, 0.75), vec3(1.0, 0.9, 0.87), r);
  colour.gb *= pow(clamp(t.y * 0.5 + 0.5, 0.0, 1.0), 0.35);
  colour *= mix(0.8, 1.0, pow(abs(t.x), 0.3));
  colour = colour * vDiffuse + vSpecular;
  colour = mix(vec3(0.08, 0.03, 0.06), colour, vDistFade);
  float alpha = vFocus > 0.001 ? smoothstep(0.0, 1.0, 0.5 - r / (2.0 * vFocus)) * vAlpha
                               : smoothstep(0.0, 1.0, 1.0) * vAlpha;
  gl_FragColor = vec4(colour * 0.92, alpha);
}
)";

// Scales alpha and leaves the colour alone, which suits blending that multiplies by source alpha.
// A texel alpha of 0.5 with uAlpha 0.25 gives 0.125.
const char kSpiritFragment[] = R"(
precision mediump float;
varying vec2 vTex;
uniform sampler2D uSrc;
uniform float uAlpha;
void main() {
  vec4 c = texture2D(uSrc, vTex);
  gl_FragColor = vec4(c.rgb, c.a * uAlpha);
}
)";

// Blurs green only, over the centre and 18 offsets; the weights 20 + 4 * 4 + 6 * 2 + 8 add up to
// the divisor 56. In a flat area hp is 0.5, which hardLight leaves at 0.5, while any difference
// grows: 0.6 becomes 0.68, then about 0.795. Luminance raised to uParam.r limits the effect in
// dark areas when that exponent is positive. uParam.g is the gamma of the smoothed colour,
// uParam.b the soft-light share and uParam.a the saturation share. uStrength 0 gives back the
// source colour, with alpha 1.
const char kPreviewBeauty18Fragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uSrc;
uniform vec2 uStep;
uniform float uStrength;
uniform vec4 uParam;
float g(vec2 offset) { return texture2D(uSrc, vTex + offset * uStep).g; }
float hardLight(float c) { return c <= 0.5 ? 2.0 * c * c : 1.0 - 2.0 * (1.0 - c) * (1.0 - c); }
void main() {
  vec3 centre = texture2D(uSrc, vTex).rgb;
  float sum = centre.g * 20.0;
  sum += (g(vec2(0.0, -3.0)) + g(vec2(0.0, 3.0)) + g(vec2(-3.0, 0.0)) + g(vec2(3.0, 0.0))) * 4.0;
  sum += (g(vec2(2.0, 6.0)) + g(vec2(6.0, 2.0)) + g(vec2(4.0, -5.0)) + g(vec2(-2.0, -6.0)) +
          g(vec2(-6.0, -2.0)) + g(vec2(-4.0, 5.0))) * 2.0;
  sum += g(vec2(4.0, 9.0)) + g(vec2(9.0, 4.0)) + g(vec2(9.0, -4.0)) + g(vec2(4.0, -9.0)) +
         g(vec2(-4.0, -9.0)) + g(vec2(-9.0, -4.0)) + g(vec2(-9.0, 4.0)) + g(vec2(-4.0, 9.0));
  float blur = sum / 56.0;
  float hp = centre.g - blur + 0.5;
  for (int i = 0; i < 5; ++i) hp = hardLight(hp);
  float luminance = dot(centre, vec3(0.299, 0.587, 0.114));
  float a = pow(luminance, uParam.r);
  vec3 smoothed = centre + (centre - vec3(hp)) * a * 0.1;
  smoothed = clamp(pow(smoothed, vec3(uParam.g)), 0.0, 1.0);
  vec3 screen = vec3(1.0) - (vec3(1.0) - smoothed) * (vec3(1.0) - centre);
  vec3 lighten = max(smoothed, centre);
  vec3 soft = 2.0 * centre * smoothed + centre * centre - 2.0 * centre * centre * smoothed;
  vec3 result = mix(centre, screen, a);
  result = mix(result, lighten, a);
  result = mix(result, soft, uParam.b);
  mat3 saturation = mat3(1.1102, -0.0774, -0.0228,
                         -0.0598, 1.0826, -0.0228,
                         -0.061, -0.1186, 1.1772);
  vec3 saturated = clamp(saturation * result, 0.0, 1.0);
  result = mix(result, saturated, uParam.a);
  gl_FragColor = vec4(mix(centre, result, uStrength), 1.0);
}
)";

// A cheaper form with ten offsets, four hardLight rounds and no saturation step, so uParam.a has
// no effect. The weights add up to about 1: 1/3 for the centre, 0.416666 for the four near reads
// and 0.249999 for the six far ones. Uniform names match the longer form, so callers can set both
// alike.
const char kPreviewBeauty10Fragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uSrc;
uniform vec2 uStep;
uniform float uStrength;
uniform vec4 uParam;
float g(vec2 offset) { return texture2D(uSrc, vTex + offset * uStep).g; }
float hardLight(float c) { return c <= 0.5 ? 2.0 * c * c : 1.0 - 2.0 * (1.0 - c) * (1.0 - c); }
void main() {
  vec3 centre = texture2D(uSrc, vTex).rgb;
  float blur = centre.g / 3.0;
  blur += 0.104166 * g(vec2(0.0, -3.0)) + 0.104166 * g(vec2(0.0, 3.0));
  blur += 0.104167 * g(vec2(-3.0, 0.0)) + 0.104167 * g(vec2(3.0, 0.0));
  blur += 0.041666 * g(vec2(2.0, 6.0)) + 0.041667 * g(vec2(6.0, 2.0));
  blur += 0.041666 * g(vec2(4.0, -5.0)) + 0.041667 * g(vec2(-2.0, -6.0));
  blur += 0.041666 * g(vec2(-6.0, -2.0)) + 0.041667 * g(vec2(-4.0, 5.0));
  float hp = centre.g - blur + 0.5;
  for (int i = 0; i < 4; ++i) hp = hardLight(hp);
  float luminance = dot(centre, vec3(0.299, 0.587, 0.114));
  float a = pow(luminance, uParam.r);
  vec3 smoothed = centre + (centre - vec3(hp)) * a * 0.1;
  smoothed = clamp(pow(smoothed, vec3(uParam.g)), 0.0, 1.0);
  vec3 screen = vec3(1.0) - (vec3(1.0) - smoothed) * (vec3(1.0) - centre);
  vec3 lighten = max(smoothed, centre);
  vec3 soft = 2.0 * centre * smoothed + centre * centre - 2.0 * centre * centre * smoothed;
  vec3 result = mix(centre, screen, a);
  result = mix(result, lighten, a);
  result = mix(result, soft, uParam.b);
  gl_FragColor = vec4(mix(centre, result, uStrength), 1.0);
}
)";

// Swaps red and blue. The text equals kBGRAFragment, but the registry pairs this one with the
// full-screen vertex stage.
const char kColorExchangeFragment[] = R"(
precision mediump float;
varying vec2 vTex;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, vTex).bgra;
}
)";

// The weights 2 + 4 * 1.5 + 6 add up to the divisor 14, so a flat area keeps its colour. uStrength
// mixes from the source at 0 to the full blur at 1, and the source alpha is kept.
const char kBlurRelayFragment[] = R"(
precision mediump float;
varying vec2 vTex;
varying vec2 vStep;
uniform sampler2D uSrc;
uniform float uStrength;
vec3 t(vec2 offset) { return texture2D(uSrc, vTex + offset * vStep).rgb; }
void main() {
  vec4 centre = texture2D(uSrc, vTex);
  vec3 sum = centre.rgb * 2.0;
  sum += (t(vec2(0.0, -3.0)) + t(vec2(0.0, 3.0)) + t(vec2(-3.0, 0.0)) + t(vec2(3.0, 0.0))) * 1.5;
  sum += t(vec2(2.0, 6.0)) + t(vec2(6.0, 2.0)) + t(vec2(4.0, -5.0)) + t(vec2(-2.0, -6.0)) +
         t(vec2(-6.0, -2.0)) + t(vec2(-4.0, 5.0));
  vec3 blur = sum / 14.0;
  gl_FragColor = vec4(centre.rgb * (1.0 - uStrength) + blur * uStrength, centre.a);
}
)";

// Full-range BT.601 style conversion from three planes. Coordinates are normalised, so smaller U
// and V planes need no scaling of their own. Subtracting 0.5 centres the chroma around 0.
const char kI420Fragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = texture2D(uTxtY, vTex).r;
  float u = texture2D(uTxtU, vTex).r - 0.5;
  float v = texture2D(uTxtV, vTex).r - 0.5;
  gl_FragColor = vec4(y + 1.4022 * v, y - 0.343 * u - 0.7145 * v, y + 1.771 * u, 1.0);
}
)";

// Limited-range luma: 0.062745 is 16/255 and 1.164 is about 255/219, so byte 16 becomes 0 and byte
// 235 about 1. The interleaved plane has V in r and U in a, which for a luminance-alpha texture
// means V is the first byte.
const char kI420spFragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = (texture2D(uTxtY, vTex).r - 0.062745) * 1.164;
  vec4 uv = texture2D(uTxtUV, vTex);
  float u = uv.a - 0.5;
  float v = uv.r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);
}
)";

// Full-range luma with BT.709 coefficients; apart from these it works like kI420Fragment. Choosing
// the wrong one of the two shifts hues while greys stay right, since both chroma terms are then
// about 0.
const char kJ420Fragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = texture2D(uTxtY, vTex).r;
  float u = texture2D(uTxtU, vTex).r - 0.5;
  float v = texture2D(uTxtV, vTex).r - 0.5;
  gl_FragColor = vec4(y + 1.57481 * v, y - 0.18732 * u - 0.46813 * v, y + 1.8556 * u, 1.0);
}
)";

// Same matrix as kJ420Fragment, with V in r and U in a as in kI420spFragment. Luma is used as it
// is, without the 16 to 235 stretch.
const char kJ420spFragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = texture2D(uTxtY, vTex).r;
  vec4 uv = texture2D(uTxtUV, vTex);
  float u = uv.a - 0.5;
  float v = uv.r - 0.5;
  gl_FragColor = vec4(y + 1.57481 * v, y - 0.18732 * u - 0.46813 * v, y + 1.8556 * u, 1.0);
}
)";

// Takes U from r and V from a, the reverse of kI420spFragment and kJ420spFragment. Binding a plane
// in the other order would swap the blue and red differences.
const char kNV21FullFragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uTxtY;
uniform sampler2D uTxtUV;
void main() {
  float y = texture2D(uTxtY, vTex).r;
  vec4 uv = texture2D(uTxtUV, vTex);
  float u = uv.r - 0.5;
  float v = uv.a - 0.5;
  gl_FragColor = vec4(y + 1.4 * v, y - 0.343 * u - 0.711 * v, y + 1.765 * u, 1.0);
}
)";

// Serves both pRGBA and pRGBAnormal, and the registry test expects them to share this one text. It
// does the same as kTexelHighp at mediump precision.
const char kRGBAFragment[] = R"(
precision mediump float;
varying vec2 vTex;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, vTex);
}
)";

// For pixels whose bytes lie B, G, R, A but are read as RGBA: the swizzle puts red and blue back
// in place.
const char kBGRAFragment[] = R"(
precision mediump float;
varying vec2 vTex;
uniform sampler2D uSrc;
void main() {
  gl_FragColor = texture2D(uSrc, vTex).bgra;
}
)";

// Three separate planes with the same matrix as kNV21FullFragment. Nothing in the text depends on
// the size of the chroma planes.
const char kJ444Fragment[] = R"(
precision highp float;
varying vec2 vTex;
uniform sampler2D uTxtY;
uniform sampler2D uTxtU;
uniform sampler2D uTxtV;
void main() {
  float y = texture2D(uTxtY, vTex).r;
  float u = texture2D(uTxtU, vTex).r - 0.5;
  float v = texture2D(uTxtV, vTex).r - 0.5;
  gl_FragColor = vec4(y + 1.4 * v, y - 0.343 * u - 0.711 * v, y + 1.765 * u, 1.0);
}
)";

// Placed in front of a raw string, it joins with it into one literal. The line ends are written as
// \n because the backslashes join the macro into a single line. yuv() reads the second picture at
// the flipped vTex2 with the full-range matrix of kJ420Fragment, and its result is not clamped.
#define LUMEN_MERGE_HEADER                                                             \
  "precision mediump float;\n"                                                         \
  "varying vec2 vTex;\n"                                                               \
  "varying vec2 vTex2;\n"                                                              \
  "uniform sampler2D uSrc;\n"                                                          \
  "uniform sampler2D uTxtY;\n"                                                         \
  "uniform sampler2D uTxtU;\n"                                                         \
  "uniform sampler2D uTxtV;\n"                                                         \
  "vec3 yuv() {\n"                                                                     \
  "  float y = texture2D(uTxtY, vTex2).r;\n"                                           \
  "  float u = texture2D(uTxtU, vTex2).r - 0.5;\n"                                     \
  "  float v = texture2D(uTxtV, vTex2).r - 0.5;\n"                                     \
  "  return vec3(y + 1.57481 * v, y - 0.18732 * u - 0.46813 * v, y + 1.8556 * u);\n"   \
  "}\n"

// Screen blend: 0.5 over 0.5 gives 1 - 0.5 * 0.5 = 0.75. A black second picture leaves the source
// unchanged, and the result is never darker than the source for inputs within 0 to 1.
const char kMerScreenFragment[] = LUMEN_MERGE_HEADER R"(
void main() {
  vec4 src = texture2D(uSrc, vTex);
  gl_FragColor = vec4(vec3(1.0) - (vec3(1.0) - src.rgb) * (vec3(1.0) - yuv()), src.a);
}
)";

// Uses the extra plane uTxtY1 as a mask for the source alone; yuv() is added in full, so the
// second picture must already be scaled by its mask. Source 0.2, overlay 0.8 and mask 0.25 give
// 0.15 + 0.8 = 0.95.
const char kMerMinusFragment[] = LUMEN_MERGE_HEADER R"(
uniform sampler2D uTxtY1;
void main() {
  vec4 src = texture2D(uSrc, vTex);
  float a = texture2D(uTxtY1, vTex2).r;
  gl_FragColor = vec4(src.rgb * (1.0 - a) + yuv(), src.a);
}
)";

const char kMerDarkFragment[] = R"(
precision mediump float;
varying vec2 vTex;
varying vec2 vTex2;
uniform sampler2D uSrc;
uniform sampler2D uTxtY;
void main() {
  vec4 src = texture2D(uSrc, vTex);
  float a = texture2D(uTxtY, vTex2).r;
  gl_FragColor = vec4(src.rgb * a, src.a);
}
)";

// Plain sum: 0.7 + 0.6 exceeds 1 and is clamped when written to a normalised fixed-point target.
const char kMerAddFragment[] = LUMEN_MERGE_HEADER R"(
void main() {
  vec4 src = texture2D(uSrc, vTex);
  gl_FragColor = vec4(src.rgb + yuv(), src.a);
}
)";

// Here the mask weighs both pictures, so the overlay is given unscaled. The numbers used for
// kMerMinusFragment give 0.15 + 0.8 * 0.25 = 0.35.
const char kMerSimpleFragment[] = LUMEN_MERGE_HEADER R"(
uniform sampler2D uTxtY1;
void main() {
  vec4 src = texture2D(uSrc, vTex);
  float a = texture2D(uTxtY1, vTex2).r;
  gl_FragColor = vec4(src.rgb * (1.0 - a) + yuv() * a, src.a);
}
)";

#undef LUMEN_MERGE_HEADER

// Packs four luma samples into one RGBA pixel, left to right, so an RGBA byte read-back yields
// consecutive Y bytes. The weights add up to 1, so white gives 1 and black 0. Blending must be
// off, as alpha carries data.
const char kRGBToYFragment[] = R"(
precision highp float;
varying vec2 vTex0;
varying vec2 vTex1;
varying vec2 vTex2;
varying vec2 vTex3;
uniform sampler2D uSrc;
float luma(vec2 p) { return dot(texture2D(uSrc, p).rgb, vec3(0.299, 0.587, 0.114)); }
void main() {
  gl_FragColor = vec4(luma(vTex0), luma(vTex1), luma(vTex2), luma(vTex3));
}
)";

// The weights add up to 0, so any grey gives exactly the neutral 0.5 that the added constant
// supplies. Pure blue reaches 0.939 and yellow 0.061.
const char kRGBToUFragment[] = R"(
precision highp float;
varying vec2 vTex0;
varying vec2 vTex1;
varying vec2 vTex2;
varying vec2 vTex3;
uniform sampler2D uSrc;
float chromaU(vec2 p) { return dot(texture2D(uSrc, p).rgb, vec3(-0.148, -0.291, 0.439)) + 0.5; }
void main() {
  gl_FragColor = vec4(chromaU(vTex0), chromaU(vTex1), chromaU(vTex2), chromaU(vTex3));
}
)";

const char kRGBToVFragment[] = R"(
precision highp float;
varying vec2 vTex0;
varying vec2 vTex1;
varying vec2 vTex2;
varying vec2 vTex3;
uniform sampler2D uSrc;
float chromaV(vec2 p) { return dot(texture2D(uSrc, p).rgb, vec3(0.439, -0.368, -0.071)) + 0.5; }
void main() {
  gl_FragColor = vec4(chromaV(vTex0), chromaV(vTex1), chromaV(vTex2), chromaV(vTex3));
}
)";

// Writes U, V, U, V into one pixel, so a byte read-back is an interleaved chroma row with U first.
// The weights are those of the separate U and V stages, and the 0.5 is added to both components.
const char kRGBToUVFragment[] = R"(
precision highp float;
varying vec2 vTex0;
varying vec2 vTex1;
uniform sampler2D uSrc;
vec2 chroma(vec2 p) {
  vec3 c = texture2D(uSrc, p).rgb;
  return vec2(dot(c, vec3(-0.148, -0.291, 0.439)), dot(c, vec3(0.439, -0.368, -0.071))) + 0.5;
}
void main() {
  gl_FragColor = vec4(chroma(vTex0), chroma(vTex1));
}
)";

}  // namespace shader_sources
}  // namespace avcore
