/*
 * Checks PNG decoding, the mapping of YUV and pixel-buffer frames to plane textures, and the crop
 * matrix of TextureSet against worked-out values. The PNG tests write raw pixels, have ffmpeg
 * encode them and read the result back, so ffmpeg must be runnable. The others share a GL fixture
 * that builds I420 frames in its own memory and hands its quad to Update, which moves the quad's
 * right edge to cut off row padding. Much is observed indirectly: log counts show reallocations
 * and refusals, GL names show reuse, and retain counts show when a buffer is let go.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "render/draw_bitmap.h"
#include "render/gl_util.h"
#include "render/render_test_util.h"
#include "render/texture_set.h"
#include "render/yuv_texture.h"

namespace avcore {
namespace {

using testing_util::GlTest;
using testing_util::LogCapture;
using testing_util::OutputDir;
using testing_util::RunCommand;

constexpr float kPi = 3.14159265358979323846f;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and ffmpeg
  // finds the whole file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A PNG of `width` x `height` RGBA pixels, encoded by ffmpeg.
std::string MakePng(const std::string& dir, const std::string& name, int width, int height,
                    const std::vector<uint8_t>& rgba) {
  const std::string raw = dir + "/" + name + ".rgba";
  const std::string png = dir + "/" + name + ".png";
  WriteFile(raw, rgba);
  // Raw video carries no header, so the size and pixel format have to be given before the input.
  const int status = RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s " +
                                std::to_string(width) + "x" + std::to_string(height) + " -i " + raw +
                                " -frames:v 1 -pix_fmt rgba " + png);
  EXPECT_EQ(status, 0);
  return png;
}

TEST(PngReaderTest, DecodesPremultipliedRgba) {
  const std::string dir = OutputDir("png");
  // The first pixel is red at alpha 128 and must come back as 255 * 128 / 255 = 128; the second is
  // opaque and stays as it is. The stride of 2 counts pixels, not bytes.
  const std::string png = MakePng(dir, "two", 2, 1, {255, 0, 0, 128, 10, 20, 30, 255});
  auto bitmap = PngReader::Read(png);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->width, 2);
  EXPECT_EQ(bitmap->height, 1);
  EXPECT_EQ(bitmap->stride, 2);
  EXPECT_EQ(bitmap->format, 0);
  EXPECT_EQ(std::vector<uint8_t>(bitmap->pixels, bitmap->pixels + 8),
            (std::vector<uint8_t>{128, 0, 0, 128, 10, 20, 30, 255}));
}

TEST(PngReaderTest, RefusesBrokenMissingAndOversizedFiles) {
  LogCapture log;
  const std::string dir = OutputDir("png_bad");
  std::vector<uint8_t> noise(64 * 64 * 4);
  // Scrambled bytes compress badly, so pixel data makes up nearly all of the file and a cut at
  // half its size falls well past the header.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const std::string png = MakePng(dir, "noise", 64, 64, noise);
  ASSERT_NE(PngReader::Read(png), nullptr);
  // Cut after the header: the head reads, the pixels do not.
  const auto size = std::filesystem::file_size(png);
  std::filesystem::resize_file(png, size / 2);
  EXPECT_EQ(PngReader::Read(png), nullptr);
  // The counts run over the whole test. A missing file logs a different text, so this one stays at
  // 1 until the wide image raises it to 2.
  EXPECT_EQ(log.Count("read png failed!!"), 1);

  EXPECT_EQ(PngReader::Read(dir + "/missing.png"), nullptr);
  EXPECT_EQ(log.Count("read png head failed!! " + dir + "/missing.png"), 1);

  // Wider than the cap: refused from the header, before allocating.
  const std::string wide = MakePng(dir, "wide", PngReader::kMaxSide + 8, 1,
                                   std::vector<uint8_t>((PngReader::kMaxSide + 8) * 4, 7));
  EXPECT_EQ(PngReader::Read(wide), nullptr);
  EXPECT_EQ(log.Count("read png failed!!"), 2);
  // The cap is inclusive: a side of exactly kMaxSide still decodes.
  const std::string edge = MakePng(dir, "edge", PngReader::kMaxSide, 1,
                                   std::vector<uint8_t>(PngReader::kMaxSide * 4, 7));
  EXPECT_NE(PngReader::Read(edge), nullptr);
}

// Owns the memory behind the I420 frames and the quad whose texture coordinates Update adjusts.
class PlaneTextureTest : public GlTest {
 protected:
  // An I420 frame of `width` x `height` with rows of `line` bytes.
  TextureFrame I420(int width, int height, int line, int rotation = 0) {
    const int y_bytes = line * height;
    const int c_bytes = (line / 2) * (height / 2);
    // Each call refills the one block, and a larger frame may move it, which leaves the data
    // pointer of an earlier frame dangling. For 640 x 360 with rows of 672 it holds 241920 + 2 *
    // 60480 bytes.
    data_.assign(y_bytes + 2 * c_bytes, 100);
    TextureFrame frame;
    frame.format = image_format::kI420;
    frame.width = width;
    frame.height = height;
    frame.rotation = rotation;
    frame.line_size = line;
    frame.plane_bytes[0] = y_bytes;
    frame.plane_bytes[1] = frame.plane_bytes[2] = c_bytes;
    frame.data = data_.data();
    frame.size = static_cast<int>(data_.size());
    return frame;
  }

  // Texture coordinates are x, y pairs, so this is the x of vertex 2, which lies on the right edge
  // together with vertices 4 and 5.
  float RightEdge() const { return quad_.mesh.tex_coords[2 * 2]; }

  std::vector<uint8_t> data_;
  testing_util::Quad quad_;
};

TEST_F(PlaneTextureTest, LineSizeDrivesPlaneSizesAndTheRightEdge) {
  LogCapture log;
  YUVTexture texture;
  EXPECT_EQ(texture.Update(I420(640, 360, 640), &quad_.mesh), 1);
  EXPECT_EQ(texture.GetFormat(), image_format::kI420);
  ASSERT_EQ(texture.plane_count(), 3);
  EXPECT_EQ(texture.plane_width(0), 640);
  EXPECT_EQ(texture.plane_height(0), 360);
  EXPECT_EQ(texture.plane_width(1), 320);
  EXPECT_EQ(texture.plane_height(2), 180);
  EXPECT_FLOAT_EQ(RightEdge(), 1.0f);
  const GLuint first_names[3] = {texture.texture(0), texture.texture(1), texture.texture(2)};
  EXPECT_EQ(log.Count("reallocYUV texture"), 1);

  // The next frame of the same size re-specifies the same names.
  texture.Update(I420(640, 360, 640), &quad_.mesh);
  EXPECT_EQ(log.Count("reallocYUV texture"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(texture.texture(i), first_names[i]);

  YUVTexture padded;
  // The texture is as wide as the row, padding included, and the coordinates stop where the
  // picture ends: 640 / 672, about 0.952. Chroma rows are half as long, 336, so the same fraction
  // fits all three planes.
  padded.Update(I420(640, 360, 672), &quad_.mesh);
  EXPECT_EQ(padded.plane_width(0), 672);
  EXPECT_EQ(padded.plane_width(1), 336);
  EXPECT_EQ(padded.plane_width(2), 336);
  EXPECT_EQ(padded.plane_height(1), 180);
  EXPECT_FLOAT_EQ(RightEdge(), 640.0f / 672);
  // Only the right edge moved.
  EXPECT_FLOAT_EQ(quad_.mesh.tex_coords[0], 0.0f);
  EXPECT_FLOAT_EQ(quad_.mesh.tex_coords[2 * 4], 640.0f / 672);
  EXPECT_FLOAT_EQ(quad_.mesh.tex_coords[2 * 5], 640.0f / 672);

  // A new size recreates them.
  texture.Update(I420(320, 180, 320), &quad_.mesh);
  // One allocation each for the first frame, the padded object and this new size.
  EXPECT_EQ(log.Count("reallocYUV texture"), 3);
  EXPECT_EQ(texture.plane_width(0), 320);
  EXPECT_NE(texture.texture(0), 0u);
  // Bind returns the unit after the last one it used, so a caller can go on from there.
  EXPECT_EQ(texture.Bind(nullptr, GL_TEXTURE2), static_cast<int>(GL_TEXTURE2) + 3);
}

TEST_F(PlaneTextureTest, ShortFrameKeepsThePreviousTexture) {
  LogCapture log;
  YUVTexture texture;
  TextureFrame frame = I420(64, 32, 64);
  texture.Update(frame, &quad_.mesh);
  const GLuint name = texture.texture(0);
  TextureFrame shorter = I420(64, 32, 64);
  // One byte less than the 2048 + 2 * 512 = 3072 that the planes need.
  shorter.size -= 1;
  texture.Update(shorter, &quad_.mesh);
  texture.Update(shorter, &quad_.mesh);
  // Two short frames in a row leave a single log line.
  EXPECT_EQ(log.Count("shorter than its planes"), 1);
  EXPECT_EQ(texture.texture(0), name);
  // A short frame of a new size keeps the old textures too.
  TextureFrame other = I420(128, 64, 128);
  // This size needs 12288 bytes. The length has to be checked before the old textures are dropped
  // for the new size, or the previous picture would be lost.
  other.size = 100;
  texture.Update(other, &quad_.mesh);
  EXPECT_EQ(texture.plane_width(0), 64);
  EXPECT_EQ(texture.texture(0), name);
  // An unchanged name alone could be a stale one; GL confirms that the texture still exists.
  EXPECT_TRUE(glIsTexture(name));
  TextureFrame none = I420(64, 32, 64);
  none.data = nullptr;
  texture.Update(none, &quad_.mesh);
  EXPECT_EQ(texture.texture(0), name);
}

TEST_F(PlaneTextureTest, UnsupportedFormatBindsNothing) {
  LogCapture log;
  YUVTexture texture;
  TextureFrame frame = I420(64, 32, 64);
  frame.format = image_format::kBGRA;
  texture.Update(frame, &quad_.mesh);
  EXPECT_EQ(log.Count("not supported format"), 1);
  EXPECT_EQ(texture.GetFormat(), -1);
  EXPECT_EQ(texture.Bind(nullptr, GL_TEXTURE0), -1);
  for (int format : {6, 13, 14, 15}) {
    frame.format = format;
    texture.Update(frame, &quad_.mesh);
  }
  // One line from the first refusal and one for each of the four formats in the loop.
  EXPECT_EQ(log.Count("not supported format"), 5);
}

TEST_F(PlaneTextureTest, RotationComposesATurnAboutTheCentre) {
  LogCapture log;
  YUVTexture texture;
  texture.Update(I420(1280, 720, 1280, 90), &quad_.mesh);
  EXPECT_EQ(log.Count("adjust display for native rotation 90"), 1);
  Matrix4 expected;
  expected.Translate(0.5f, 0.5f, 0);
  expected.Rotate(-kPi / 2, 0, 0, 1);
  expected.Translate(-0.5f, -0.5f, 0);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(texture.display_matrix()[i], expected[i], 1e-6f) << i;
  // The vector is a direction and the expected ratio leaves the translation out: the turn gives
  // (1, -1.78), ratio 0.5625. With the shift about the centre it would be (1, -0.78), ratio 1.29.
  const float in[3] = {1280.0f / 720, 1, 0};
  float out[3];
  texture.display_matrix().TransformPoint(in, out);
  EXPECT_NEAR(std::fabs(out[0] / out[1]), 720.0f / 1280, 1e-5f);
  // The same rotation again does not rebuild it.
  texture.Update(I420(1280, 720, 1280, 90), &quad_.mesh);
  EXPECT_EQ(log.Count("adjust display for native rotation"), 1);
  texture.Update(I420(1280, 720, 1280, 0), &quad_.mesh);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(texture.display_matrix()[i], Matrix4()[i]);
}

TEST_F(PlaneTextureTest, DisplayMatrixCropsAndTurnsThePictureOver) {
  YUVTexture texture;
  Matrix4 m;
  float view[3] = {0, 0, 0};
  // Before the first frame there is no size to fit, so no matrix is given.
  EXPECT_FALSE(texture.GetDisplayMatrix(9.0f / 16, 0.5f, &m, view));
  texture.Update(I420(1280, 720, 1280), &quad_.mesh);
  ASSERT_TRUE(texture.GetDisplayMatrix(9.0f / 16, 0.5f, &m, view));
  // A 16:9 picture in a 9:16 view keeps 0.5625 / 1.778 = 0.316 of its width, centred by an offset
  // of 0.342.
  const float sx = (9.0f / 16) / (16.0f / 9);
  EXPECT_NEAR(m[0], sx, 1e-6f);
  EXPECT_NEAR(m[12], (1 - sx) / 2, 1e-6f);
  EXPECT_NEAR(m[5], -1.0f, 1e-6f);  // sy = 1, turned over
  // Together with the scale of -1 this maps y to 1 - y, so the result stays within 0 to 1.
  EXPECT_NEAR(m[13], 1.0f, 1e-6f);
  EXPECT_EQ(view[0], 1.0f);
  EXPECT_EQ(view[2], 1.0f);
  // A wider view crops top and bottom instead.
  ASSERT_TRUE(texture.GetDisplayMatrix(3.0f, 0.0f, &m, view));
  EXPECT_NEAR(m[0], 1.0f, 1e-6f);
  EXPECT_NEAR(m[5], -(16.0f / 9) / 3.0f, 1e-6f);
}

TEST_F(PlaneTextureTest, PixelBufferMapping) {
  // Held by pointer so that the test can destroy it early and then look at the buffer's retain
  // count.
  auto owned = std::make_unique<YUVTextureIOS>();
  YUVTextureIOS& texture = *owned;
  ASSERT_TRUE(texture.has_cache());
  TextureFrame frame;
  EXPECT_EQ(texture.Update(frame, &quad_.mesh), -1);

  // 720 pixels wide with 2944 bytes a row.
  plat::PixelBuffer* bgra = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, 720, 16, 128);
  ASSERT_EQ(bgra->BytesPerRow(), 2944u);
  frame.pixel_buffer = bgra;
  ASSERT_EQ(texture.Update(frame, &quad_.mesh), 0);
  EXPECT_EQ(texture.GetFormat(), image_format::kARGB);
  EXPECT_EQ(texture.plane_count(), 1);
  // Width is counted in row texels: 2944 / 4 = 736, of which 720 are picture.
  EXPECT_EQ(texture.plane_width(0), 736);
  EXPECT_NE(texture.texture(0), 0u);
  EXPECT_FLOAT_EQ(RightEdge(), 720.0f / 736);
  EXPECT_EQ(texture.Bind(nullptr, GL_TEXTURE0), static_cast<int>(GL_TEXTURE0) + 1);

  plat::PixelBuffer* nv12 = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, 64, 32, 64);
  frame.pixel_buffer = nv12;
  frame.rotation = 270;
  ASSERT_EQ(texture.Update(frame, &quad_.mesh), 0);
  EXPECT_EQ(texture.GetFormat(), image_format::kNV12);
  EXPECT_EQ(texture.plane_count(), 2);
  EXPECT_EQ(texture.plane_width(1), 32);
  EXPECT_EQ(texture.plane_height(1), 16);
  EXPECT_EQ(bgra->RetainCount(), 1);  // the previous frame's textures are gone
  // One reference is the creator's and each of the two plane textures holds another. A second
  // object on the same buffer adds two more, which makes 5.
  EXPECT_EQ(nv12->RetainCount(), 3);
  Matrix4 m;
  float view[3];
  ASSERT_TRUE(texture.GetDisplayMatrix(1.0f, 0.5f, &m, view));

  // A three-plane buffer ('y420') of an odd size maps its three planes,
  // chroma (w + 1) / 2 x (h + 1) / 2, in a view of its own.
  plat::PixelBuffer* i420 = plat::PixelBuffer::Create(plat::PixelFormat::kI420, 63, 31, 64);
  {
    YUVTextureIOS planar;
    TextureFrame f;
    f.pixel_buffer = i420;
    ASSERT_EQ(planar.Update(f, &quad_.mesh), 0);
    EXPECT_EQ(planar.GetFormat(), image_format::kI420);
    ASSERT_EQ(planar.plane_count(), 3);
    EXPECT_EQ(planar.plane_width(0), 63);
    EXPECT_EQ(planar.plane_width(1), 32);
    EXPECT_EQ(planar.plane_height(2), 16);
    for (int i = 0; i < 3; ++i) EXPECT_NE(planar.texture(i), 0u) << i;
    EXPECT_EQ(planar.Bind(nullptr, GL_TEXTURE0), static_cast<int>(GL_TEXTURE0) + 3);
  }
  EXPECT_EQ(texture.GetFormat(), image_format::kNV12);  // unchanged
  bgra->Release();
  i420->Release();
  // The textures hold the buffer until the object goes.
  {
    YUVTextureIOS other;
    TextureFrame f;
    f.pixel_buffer = nv12;
    other.Update(f, &quad_.mesh);
    EXPECT_EQ(nv12->RetainCount(), 5);
  }
  EXPECT_EQ(nv12->RetainCount(), 3);
  owned.reset();
  EXPECT_EQ(nv12->RetainCount(), 1);
  nv12->Release();
}

TEST_F(PlaneTextureTest, TextureSetFitCropsNeverBars) {
  TextureSet set;
  Matrix4 m;
  // A new set has content aspect 0, which counts as unknown.
  EXPECT_FALSE(set.Fit(&m, 1.0f));
  // With the base still the identity, sx and sy are read from m[0] and m[5], tx and ty from m[12]
  // and m[13]. Alignment 0 keeps the start of the cropped axis and 1 its end: in the third row the
  // window runs from 0.4375 to 1.
  struct Case {
    float content, view, alignment;
    float sx, sy, tx, ty;
  } cases[] = {
      {16.0f / 9, 1.0f, 0.5f, 9.0f / 16, 1, (1 - 9.0f / 16) / 2, 0},
      {1.0f, 16.0f / 9, 0.0f, 1, 9.0f / 16, 0, 0},
      {1.0f, 16.0f / 9, 1.0f, 1, 9.0f / 16, 0, 1 - 9.0f / 16},
      {2.0f, 2.0f, 0.5f, 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    set.SetAspect(c.content, c.alignment);
    ASSERT_TRUE(set.Fit(&m, c.view));
    EXPECT_NEAR(m[0], c.sx, 1e-6f);
    EXPECT_NEAR(m[5], c.sy, 1e-6f);
    EXPECT_NEAR(m[12], c.tx, 1e-6f);
    EXPECT_NEAR(m[13], c.ty, 1e-6f);
    EXPECT_LE(m[0], 1.0f);
    EXPECT_LE(m[5], 1.0f);
  }
  // A quarter turn of the content swaps its aspect.
  Matrix4 turn;
  turn.Rotate(kPi / 2, 0, 0, 1);
  set.SetBaseMatrix(turn.data());
  set.SetAspect(16.0f / 9, 0.5f);
  // The turn makes 16:9 content 9:16, equal to the view, so both scales are 1 and the bare
  // rotation remains.
  ASSERT_TRUE(set.Fit(&m, 9.0f / 16));
  EXPECT_NEAR(m[1], 1.0f, 1e-5f);  // turn with no crop
  EXPECT_NEAR(m[4], -1.0f, 1e-5f);

  ShaderRegistry registry;
  ShaderProgram* program = registry.GetProgram("pRGBA");
  // The program must be current before Bind, because glUniform calls act on the program in use.
  program->Use();
  set.SetPlanes(0, 0);
  EXPECT_EQ(set.kind(), TextureSet::kKindSemiPlanar);
  EXPECT_EQ(set.uniform_name(1), "uTxtUV");
  GLuint texture = 0;
  GlUtil::CreateTexture(&texture, nullptr, GL_RGBA, 2, 2, 0);
  // Replaces the two planes set above, so Bind touches unit 0 only and that unit stays active for
  // the binding query below.
  set.SetSingle(texture);
  // The argument has no effect; the query of the 2D binding below relies on that.
  set.SetTarget(true);
  set.Bind(program);
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), texture);
  // Starts at -1 so that a read-back of 0 is known to come from GL. A sampler uniform holds the
  // unit index, not the texture name.
  GLint unit = -1;
  glGetUniformiv(program->program(), glGetUniformLocation(program->program(), "uSrc"), &unit);
  EXPECT_EQ(unit, 0);
  program->Unuse();
  GlUtil::DeleteTextures(&texture, 1);
  registry.ReleasePrograms();
}

}  // namespace
}  // namespace avcore
