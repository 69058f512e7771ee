// Colour conversion of the YUV programs against ffmpeg, and the packing
// programs on known pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/gl_util.h"
#include "render/render_target.h"
#include "render/render_test_util.h"
#include "render/shader_registry.h"
#include "render/yuv_texture.h"

namespace avcore {
namespace {

using testing_util::GlTest;
using testing_util::OutputDir;
using testing_util::Quad;
using testing_util::ReadRgba;
using testing_util::RunCommand;

// Both sides are even, so 4:2:0 chroma halves them exactly. The end points x1=95 and y1=63 in the
// ffmpeg command below are these sizes less one and have to change with them.
constexpr int kWidth = 96;
constexpr int kHeight = 64;

// A file that can't be opened gives an empty vector, which the size checks in the test then
// report.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peak signal-to-noise ratio in dB over all bytes. `a` must not be empty and `b` must be at least
// as long. The 40 dB used below stands for a mean squared error of 255 * 255 / 10000 = 6.5, about
// 2.5 levels a channel.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / a.size();
  // Equal pictures have no error to divide by, so they get a fixed high score.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct ColorCase {
  const char* program;
  const char* pix_fmt;   // ffmpeg's name of the fixture layout
  int format;            // the frame's format
  const char* matrix;    // ffmpeg colour matrix
  const char* range;     // ffmpeg range
  bool pixel_buffer;     // through the texture cache instead of the upload
  bool matching = true;  // false: a wrong matrix, which must score low
};

class ColorTest : public GlTest, public ::testing::WithParamInterface<ColorCase> {};

// Makes a YUV fixture with ffmpeg, converts it to RGB once with ffmpeg and once with the GL
// program, and scores the two against each other. The picture is a smooth gradient, so differences
// in chroma interpolation stay small and the score mainly reflects matrix and range.
TEST_P(ColorTest, MatchesFfmpegConversion) {
  const ColorCase& c = GetParam();
  const std::string dir = OutputDir(std::string("color_") + c.program);
  const std::string fixture = dir + "/fixture.yuv";
  const std::string reference = dir + "/reference.rgb";
  // A smooth picture, made and converted back by ffmpeg.
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i 'gradients=s=" + size +
                ":c0=0x2040c0:c1=0xe0a040:c2=0x40e080:nb_colors=3:x0=0:y0=0:x1=95:y1=63:seed=7' "
                "-frames:v 1 -vf format=" + c.pix_fmt + " -f rawvideo " + fixture),
            0);
  // in_color_matrix and in_range tell ffmpeg how to read the raw bytes, which carry no such
  // information themselves. The matching = false cases differ from the right ones only here.
  ASSERT_EQ(RunCommand(std::string("ffmpeg -v error -y -f rawvideo -pix_fmt ") + c.pix_fmt + " -s " + size +
                " -i " + fixture + " -vf 'scale=in_color_matrix=" + c.matrix + ":in_range=" + c.range +
                ":flags=bilinear+accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24' "
                "-f rawvideo " + reference),
            0);
  const std::vector<uint8_t> yuv = ReadFile(fixture);
  const std::vector<uint8_t> expected = ReadFile(reference);
  // 6144 luma and 3072 chroma bytes make 9216. The copies below index by these sizes, so a short
  // fixture has to stop the test here.
  ASSERT_EQ(yuv.size(), static_cast<size_t>(kWidth * kHeight * 3 / 2));
  ASSERT_EQ(expected.size(), static_cast<size_t>(kWidth * kHeight * 3));

  ShaderRegistry registry;
  RenderTarget target;
  target.Init(kWidth, kHeight);
  Quad quad;
  YUVTexture upload;
  YUVTextureIOS mapped;
  plat::PixelBuffer* buffer = nullptr;
  if (c.pixel_buffer) {
    buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, kWidth, kHeight, 64);
    // Copied row by row because the buffer's rows may be longer than the 96 bytes of picture.
    for (int y = 0; y < kHeight; ++y) {
      std::copy_n(&yuv[y * kWidth], kWidth, buffer->BaseAddressOfPlane(0) + y * buffer->BytesPerRowOfPlane(0));
    }
    // The interleaved chroma plane starts at byte 6144 and has 32 rows of 48 pairs, again 96 bytes
    // a row.
    for (int y = 0; y < kHeight / 2; ++y) {
      std::copy_n(&yuv[kWidth * kHeight + y * kWidth], kWidth,
                  buffer->BaseAddressOfPlane(1) + y * buffer->BytesPerRowOfPlane(1));
    }
    TextureFrame frame;
    frame.pixel_buffer = buffer;
    ASSERT_EQ(mapped.Update(frame, &quad.mesh), 0);
  } else {
    TextureFrame frame;
    frame.format = c.format;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.line_size = kWidth;
    frame.data = yuv.data();
    frame.size = static_cast<int>(yuv.size());
    frame.plane_bytes[0] = kWidth * kHeight;
    // Planar layouts have two chroma planes of 1536 bytes; the semi-planar ones have a single
    // plane of 3072.
    if (c.format == image_format::kI420 || c.format == image_format::kJ420) {
      frame.plane_bytes[1] = frame.plane_bytes[2] = kWidth * kHeight / 4;
    } else {
      frame.plane_bytes[1] = kWidth * kHeight / 2;
    }
    upload.Update(frame, &quad.mesh);
  }
  ShaderProgram* program = registry.GetProgram(c.program);
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(target.BindSelf(true));
  program->Use();
  // Both texture classes take the first texture unit to use and return the next free one, so
  // planar frames advance it by 3 and semi-planar ones by 2.
  const int next = c.pixel_buffer ? mapped.Bind(program, GL_TEXTURE0) : upload.Bind(program, GL_TEXTURE0);
  EXPECT_EQ(next, static_cast<int>(GL_TEXTURE0) + (c.format == image_format::kI420 ||
                                                   c.format == image_format::kJ420 ? 3 : 2));
  quad.Draw(program);
  // The picture's first row is the top texture row, drawn at the top GL row;
  // the read-back comes bottom row first.
  const std::vector<uint8_t> rgba = ReadRgba(kWidth, kHeight);
  target.Restore();
  std::vector<uint8_t> rgb;
  // Goes from the last row read to the first and leaves out alpha, which gives the top-first rgb24
  // layout of the reference.
  for (int y = kHeight - 1; y >= 0; --y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
      rgb.insert(rgb.end(), {p[0], p[1], p[2]});
    }
  }
  const double psnr = Psnr(rgb, expected);
  // The wrong-matrix cases prove that the threshold can tell conversions apart: if they also
  // reached 40 dB, passing it would mean little.
  if (c.matching) {
    EXPECT_GE(psnr, 40.0) << c.program;
  } else {
    EXPECT_LT(psnr, 40.0) << c.program << " against " << c.matrix;
  }
  RecordProperty("psnr", std::to_string(psnr));

  // Programs and target are released by hand while the fixture's GL context still exists.
  registry.ReleasePrograms();
  target.Release();
  plat::PixelBufferRelease(buffer);
}

// The first five cases pair each program with the matrix and range it has to match, pNV21Full both
// uploaded and mapped. The last two read the same layouts with a wrong matrix (pJ420) or a wrong
// range (pI420) and must score low.
INSTANTIATE_TEST_SUITE_P(
    Programs, ColorTest,
    ::testing::Values(ColorCase{"pI420", "yuv420p", image_format::kI420, "bt601", "full", false},
                      ColorCase{"pJ420", "yuv420p", image_format::kJ420, "bt709", "full", false},
                      ColorCase{"pI420sp", "nv21", image_format::kNV21, "bt601", "limited", false},
                      ColorCase{"pNV21Full", "nv12", image_format::kNV12, "bt601", "full", false},
                      ColorCase{"pNV21Full", "nv12", image_format::kNV12, "bt601", "full", true},
                      ColorCase{"pJ420", "yuv420p", image_format::kJ420, "bt601", "full", false, false},
                      ColorCase{"pI420", "yuv420p", image_format::kI420, "bt601", "limited", false,
                                false}),
    [](const auto& info) {
      // Drops the leading p and adds what sets a case apart, as test names must be unique: the two
      // pNV21Full cases become NV21Full and NV21FullMapped, the last one I420Againstbt601limited.
      return std::string(info.param.program).substr(1) + (info.param.pixel_buffer ? "Mapped" : "") +
             (info.param.matching ? "" : std::string("Against") + info.param.matrix + info.param.range);
    });

// Checks programs on pixels whose result can be worked out by hand, without ffmpeg.
class ProgramValueTest : public GlTest {
 protected:
  void TearDown() override {
    // The programs belong to the context, so they go before the base class takes it down.
    registry_.ReleasePrograms();
    GlTest::TearDown();
  }

  // Draws a 4x4 target through a YUV program from constant planes.
  std::vector<uint8_t> DrawConstant(const char* name, uint8_t y, uint8_t u, uint8_t v) {
    const bool semi_planar = std::string(name) == "pI420sp" || std::string(name) == "pNV21Full";
    // 16 luma bytes and 8 chroma bytes, the latter either four pairs or two planes of four.
    std::vector<uint8_t> data(16 + 8, 0);
    std::fill_n(data.begin(), 16, y);
    if (semi_planar) {
      for (int i = 0; i < 4; ++i) {
        // pI420sp reads V first; pNV21Full U first.
        data[16 + 2 * i] = std::string(name) == "pI420sp" ? v : u;
        data[16 + 2 * i + 1] = std::string(name) == "pI420sp" ? u : v;
      }
    } else {
      std::fill_n(data.begin() + 16, 4, u);
      std::fill_n(data.begin() + 20, 4, v);
    }
    TextureFrame frame;
    // kNV21 serves both semi-planar programs: the byte order was already settled while filling the
    // data, and the program decides how to read it.
    frame.format = semi_planar ? image_format::kNV21 : image_format::kI420;
    frame.width = frame.height = frame.line_size = 4;
    frame.data = data.data();
    frame.size = static_cast<int>(data.size());
    frame.plane_bytes[0] = 16;
    frame.plane_bytes[1] = semi_planar ? 8 : 4;
    frame.plane_bytes[2] = semi_planar ? 0 : 4;
    Quad quad;
    YUVTexture texture;
    texture.Update(frame, &quad.mesh);
    RenderTarget target;
    target.Init(4, 4);
    target.BindSelf(true);
    ShaderProgram* program = registry_.GetProgram(name);
    program->Use();
    texture.Bind(program, GL_TEXTURE0);
    quad.Draw(program);
    // Read before Restore, while the small target is still the bound framebuffer.
    auto rgba = ReadRgba(4, 4);
    target.Restore();
    target.Release();
    return rgba;
  }

  // Draws `program` over a source texture into an output of out_w x 1, the
  // source's texture coordinates shifted by `u_shift`.
  std::vector<uint8_t> DrawPacked(const char* name, GLuint source, int source_width, int out_width,
                                  float u_shift) {
    RenderTarget target;
    target.Init(out_width, 1);
    target.BindSelf(true);
    ShaderProgram* program = registry_.GetProgram(name);
    // Must come before the uniforms are set below, since glUniform calls act on the program in
    // use.
    program->Use();
    // Two triangles covering the whole target. The texture coordinates below follow the same
    // vertex order.
    const float positions[12] = {-1, -1, -1, 1, 1, -1, -1, 1, 1, 1, 1, -1};
    const float u0 = u_shift, u1 = 1 + u_shift;
    const float tex[12] = {u0, 0, u0, 1, u1, 0, u0, 1, u1, 1, u1, 0};
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source);
    program->SetUniformInt("uSrc", 0);
    program->SetUniformFloat("uImageWidth", static_cast<float>(source_width));
    program->SetAttrib("aVtx", positions, 2);
    program->SetAttrib("aPos", tex, 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    // Both arrays are locals, so the attributes are cleared before the function returns and the
    // memory goes.
    program->SetAttrib("aVtx", nullptr, 2);
    program->SetAttrib("aPos", nullptr, 2);
    auto rgba = ReadRgba(out_width, 1);
    target.Restore();
    target.Release();
    return rgba;
  }

  ShaderRegistry registry_;
};

TEST_F(ProgramValueTest, GreyAndBlackPoints) {
  // Chroma at 128 is neutral, so all three channels equal the luma.
  auto grey = DrawConstant("pI420", 128, 128, 128);
  EXPECT_NEAR(grey[0], 128, 1);
  EXPECT_NEAR(grey[1], 128, 1);
  EXPECT_NEAR(grey[2], 128, 1);
  EXPECT_EQ(grey[3], 255);
  // Limited range: luma 16 is black and 235 is white, (235 - 16) * 255 / 219 = 255.
  auto black = DrawConstant("pI420sp", 16, 128, 128);
  EXPECT_LE(black[0], 1);
  EXPECT_LE(black[1], 1);
  EXPECT_LE(black[2], 1);
  auto white = DrawConstant("pI420sp", 235, 128, 128);
  EXPECT_GE(white[0], 254);
  // pI420sp takes V from the first byte: V high gives red.
  auto red = DrawConstant("pI420sp", 81, 90, 240);
  // 1.164 * (81 - 16) + 1.596 * (240 - 128) is about 254. With the two chroma bytes swapped, red
  // would fall to about 15.
  EXPECT_GT(red[0], 240);
  EXPECT_LT(red[2], 20);
  // pNV21Full takes U from the first byte: U high gives blue.
  auto blue = DrawConstant("pNV21Full", 29, 255, 107);
  // Full range: 29 + 1.772 * (255 - 128) is about 254. Swapped bytes would drive blue to 0 and red
  // to about 207.
  EXPECT_GT(blue[2], 240);
  EXPECT_LT(blue[0], 20);
}

TEST_F(ProgramValueTest, LumaAndChromaPackingPrograms) {
  // 16 x 1 source, every pixel its own colour, sampled at texel centres.
  std::vector<uint8_t> pixels(16 * 4);
  // Red rises, green falls and blue jumps about, so a value taken from a neighbouring pixel
  // differs from the expected one.
  for (int i = 0; i < 16; ++i) {
    pixels[4 * i] = static_cast<uint8_t>(15 * i);
    pixels[4 * i + 1] = static_cast<uint8_t>(255 - 13 * i);
    pixels[4 * i + 2] = static_cast<uint8_t>((i * 77) % 256);
    pixels[4 * i + 3] = 255;
  }
  // The weights add up to 1, so luma covers the full 0 to 255.
  auto luma = [&](int i) {
    return 0.299 * pixels[4 * i] + 0.587 * pixels[4 * i + 1] + 0.114 * pixels[4 * i + 2];
  };
  // The chroma weights add up to 0, here and for V, so any grey gives 127.5.
  auto chroma_u = [&](int i) {
    return -0.148 * pixels[4 * i] - 0.291 * pixels[4 * i + 1] + 0.439 * pixels[4 * i + 2] + 127.5;
  };
  auto chroma_v = [&](int i) {
    return 0.439 * pixels[4 * i] - 0.368 * pixels[4 * i + 1] - 0.071 * pixels[4 * i + 2] + 127.5;
  };
  GLuint source = 0;
  // Nearest filtering keeps neighbours from blending, which would make the expected values
  // mixtures.
  GlUtil::CreateTexture(&source, pixels.data(), GL_RGBA, 16, 1, GlUtil::kTextureNearest);

  // Four neighbours a texel: output texel i holds source pixels 4i..4i+3.
  auto y = DrawPacked("pRGBToY", source, 16, 4, 0.0f);
  // The four channels of an output texel are four lumas in a row, so byte i of the read-back
  // belongs to source pixel i.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(y[i], luma(i), 1.0) << "pixel " << i;

  // Two neighbours a texel, one texel apart on either side of the centre.
  auto uv = DrawPacked("pRGBToUV", source, 16, 8, 0.5f / 16);
  // The centre of output texel i lies at (2i + 1) / 16, on the border of two source pixels. The
  // shift of 0.5 / 16 moves it to the centre of pixel 2i + 1, and one texel to either side are
  // pixels 2i and 2i + 2.
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(uv[4 * i], chroma_u(2 * i), 1.0) << i;
    EXPECT_NEAR(uv[4 * i + 1], chroma_v(2 * i), 1.0) << i;
    // For the last texel, 2i + 2 would be pixel 16, beyond the edge of the source, so that half is
    // not compared.
    if (i < 7) {
      EXPECT_NEAR(uv[4 * i + 2], chroma_u(2 * i + 2), 1.0) << i;
      EXPECT_NEAR(uv[4 * i + 3], chroma_v(2 * i + 2), 1.0) << i;
    }
  }
  GlUtil::DeleteTextures(&source, 1);

  // U and V over two flat blocks of 8 pixels: all four packed values agree.
  std::vector<uint8_t> blocks(16 * 4);
  const uint8_t colours[2][3] = {{200, 40, 90}, {30, 160, 220}};
  // i / 8 picks the colour: pixels 0 to 7 get the first, 8 to 15 the second.
  for (int i = 0; i < 16; ++i) {
    std::copy_n(colours[i / 8], 3, &blocks[4 * i]);
    blocks[4 * i + 3] = 255;
  }
  GlUtil::CreateTexture(&source, blocks.data(), GL_RGBA, 16, 1, GlUtil::kTextureNearest);
  // Two output texels, one for each block. Because a block is flat, the result doesn't depend on
  // which of its pixels the program samples.
  auto u = DrawPacked("pRGBToU", source, 16, 2, 0.0f);
  auto v = DrawPacked("pRGBToV", source, 16, 2, 0.0f);
  for (int b = 0; b < 2; ++b) {
    const double r = colours[b][0], g = colours[b][1], bl = colours[b][2];
    for (int k = 0; k < 4; ++k) {
      // For the first block U is -29.6 - 11.64 + 39.51 + 127.5 = 125.8, and V on the next line is
      // 87.8 - 14.72 - 6.39 + 127.5 = 194.2.
      EXPECT_NEAR(u[4 * b + k], -0.148 * r - 0.291 * g + 0.439 * bl + 127.5, 1.0) << b << k;
      EXPECT_NEAR(v[4 * b + k], 0.439 * r - 0.368 * g - 0.071 * bl + 127.5, 1.0) << b << k;
    }
  }
  GlUtil::DeleteTextures(&source, 1);
}

}  // namespace
}  // namespace avcore
