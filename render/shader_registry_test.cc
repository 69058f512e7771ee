/*
 * Checks the program registry against a real GL context: that each registered program builds, that
 * caching and first-wins registration hold, that broken sources are logged, and that setters
 * refuse a program not in use. The tests read GL state directly and count captured log lines. Each
 * one calls ReleasePrograms itself before its registry goes out of scope.
 */
#include "render/shader_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "render/gl_util.h"
#include "render/render_test_util.h"

namespace avcore {
namespace {

using testing_util::GlTest;
using testing_util::LogCapture;

class ShaderRegistryTest : public GlTest {
 protected:
  // The quirks are shared by all registries, so they are cleared here; otherwise a quirk set by
  // one test would choose the beauty variant in the next.
  void TearDown() override {
    GlUtil::SetRendererQuirks(0);
    GlTest::TearDown();
  }

  // Compiles every registered program and checks link and validate status.
  void ExpectAllBuild(ShaderRegistry* registry) {
    // A failed ASSERT leaves this helper but not the calling test.
    for (const char* name : ShaderRegistry::kProgramNames) {
      ShaderProgram* program = registry->GetProgram(name);
      ASSERT_NE(program, nullptr) << name;
      ASSERT_NE(program->program(), 0u) << name;
      GLint status = 0;
      glGetProgramiv(program->program(), GL_LINK_STATUS, &status);
      EXPECT_EQ(status, GL_TRUE) << name;
      glValidateProgram(program->program());
      glGetProgramiv(program->program(), GL_VALIDATE_STATUS, &status);
      EXPECT_EQ(status, GL_TRUE) << name;
    }
  }
};

// Both registries live side by side, each with the variant chosen when it was constructed.
TEST_F(ShaderRegistryTest, AllProgramsBuildWithBothBeautyVariants) {
  LogCapture log;
  ShaderRegistry registry;
  ExpectAllBuild(&registry);
  EXPECT_EQ(registry.compiled_count(), 27);
  const char* eighteen = registry.FragmentSource("pPreviewBty");

  // Must run before the second registry is constructed, since the constructor is where the variant
  // is picked.
  GlUtil::DetectRendererQuirks("Adreno (TM) 200");
  ShaderRegistry quirky;
  const char* ten = quirky.FragmentSource("pPreviewBty");
  EXPECT_NE(ten, eighteen);
  // One marker per variant: 0.104166 is a weight of the ten-offset blur, and 56.0 is the divisor
  // of the eighteen-offset one.
  EXPECT_NE(std::string(ten).find("0.104166"), std::string::npos);
  EXPECT_NE(std::string(eighteen).find("/ 56.0"), std::string::npos);
  ExpectAllBuild(&quirky);

  EXPECT_EQ(log.Count("Error compiling"), 0);
  EXPECT_EQ(log.Count("Error linking"), 0);
  EXPECT_EQ(log.Count("Invalid shader program"), 0);
  registry.ReleasePrograms();
  quirky.ReleasePrograms();
}

TEST_F(ShaderRegistryTest, ProgramsAreCompiledOnceAndSourcesRegisteredOnce) {
  ShaderRegistry registry;
  ShaderProgram* first = registry.GetProgram("pI420");
  ShaderProgram* second = registry.GetProgram("pI420");
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry.compiled_count(), 1);

  // A vertex source alone is not enough for GetProgram.
  registry.AddVertexSource("onlyVertex", registry.VertexSource("pI420"));
  EXPECT_EQ(registry.GetProgram("onlyVertex"), nullptr);
  EXPECT_EQ(registry.GetProgram("unknown"), nullptr);

  const char* original = registry.FragmentSource("pRGBA");
  registry.AddFragmentSource("pRGBA", registry.FragmentSource("pBGRA"));
  EXPECT_EQ(registry.FragmentSource("pRGBA"), original);
  // pRGBA and pRGBAnormal share one text.
  EXPECT_EQ(registry.FragmentSource("pRGBAnormal"), original);

  // The name is cached, so the invalid text never reaches the compiler.
  EXPECT_EQ(registry.CreateProgram("pI420", "nonsense", "nonsense"), first);
  EXPECT_EQ(registry.compiled_count(), 1);
  registry.ReleasePrograms();
  EXPECT_EQ(registry.compiled_count(), 1);
  EXPECT_NE(registry.GetProgram("pI420"), nullptr);  // built anew after a release
  EXPECT_EQ(registry.compiled_count(), 2);
  registry.ReleasePrograms();
}

TEST_F(ShaderRegistryTest, BrokenSourcesAreLoggedAndKept) {
  LogCapture log;
  ShaderRegistry registry;
  // The vertex text has a syntax error while the fragment text is valid, so one compile error and
  // one link error are expected.
  ShaderProgram* broken = registry.CreateProgram("broken", "void main() { oops }", "void main() {}");
  ASSERT_NE(broken, nullptr);
  // 35633 is the value of GL_VERTEX_SHADER.
  EXPECT_EQ(log.Count("Error compiling shader type 35633"), 1);
  EXPECT_EQ(log.Count("Error linking shader program"), 1);
  EXPECT_EQ(registry.GetProgram("broken"), broken);
  registry.ReleasePrograms();
}

TEST_F(ShaderRegistryTest, SettersRefuseWhenAnotherProgramIsInUse) {
  LogCapture log;
  ShaderRegistry registry;
  ShaderProgram* program = registry.GetProgram("pSpirit");
  program->Use();
  program->SetUniformFloat("uAlpha", 0.25f);
  // Reaches the location lookup and stops there without a log line, which the count of 1 further
  // down relies on.
  program->SetUniformFloat("noSuchUniform", 1.0f);  // ignored silently
  const GLint location = glGetUniformLocation(program->program(), "uAlpha");
  GLfloat value = 0;
  glGetUniformfv(program->program(), location, &value);
  EXPECT_FLOAT_EQ(value, 0.25f);

  // Program 0 is now current, hence "current shader 0" in the matrix message.
  program->Unuse();
  program->SetUniformFloat("uAlpha", 0.75f);
  EXPECT_EQ(log.Count("please use this shader before set uniform !"), 1);
  program->SetUniformInt("uSrc", 3);
  EXPECT_EQ(log.Count("please use this shader before set uniform !"), 2);
  program->SetAttrib("aPos", nullptr, 2);
  EXPECT_EQ(log.Count("please use this shader before set attrib !"), 1);
  // The null matrix is never read, because the check for the current program comes first.
  program->SetUniformMatrix4("uProjMat", nullptr, false, 1);
  EXPECT_EQ(log.Count("please use this shader before set uniform current shader 0 prog " +
                      std::to_string(program->program())), 1);
  glGetUniformfv(program->program(), location, &value);
  EXPECT_FLOAT_EQ(value, 0.25f);
  // Two uniform refusals, one attribute refusal and one matrix refusal make four.
  EXPECT_EQ(log.Count("please use this shader before set"), 4);
  registry.ReleasePrograms();
}

}  // namespace
}  // namespace avcore
