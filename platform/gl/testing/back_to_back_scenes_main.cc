// Draws two small scenes back to back from one context, as a render thread
// does between its passes: one scene is flushed, the thread waits a while
// that varies from round to round (so that the rasteriser finishes that
// scene at every point of the next one's start), then the next scene is
// drawn and flushed. Prints the rasteriser thread count in the environment
// as main starts, then the process's rasteriser threads and the rounds drawn,
// and exits 0. With --threads, main first sets that count (over any other),
// as an application may before it opens GL.
//   lumen_gl_back_to_back_scenes SECONDS [--threads N]
#include <GLES3/gl3.h>
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gl/gl.h"

namespace {

// Threads of this process named by the software rasteriser.
int RasteriserThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name.rfind("llvmpipe", 0) == 0;
  }
  closedir(dir);
  return count;
}

GLuint Shader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  return ok ? shader : 0;
}

// A program drawing a texture over the whole target.
GLuint TextureProgram() {
  const GLuint vertex = Shader(GL_VERTEX_SHADER,
                               "#version 300 es\nin vec2 p; out vec2 t;\n"
                               "void main() { t = p * 0.5 + 0.5; gl_Position = vec4(p, 0.0, 1.0); }");
  const GLuint fragment = Shader(GL_FRAGMENT_SHADER,
                                 "#version 300 es\nprecision mediump float; in vec2 t; uniform sampler2D s;\n"
                                 "out vec4 o; void main() { o = texture(s, t).bgra; }");
  if (!vertex || !fragment) return 0;
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glBindAttribLocation(program, 0, "p");
  glLinkProgram(program);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  return ok ? program : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* at_start = std::getenv("LP_NUM_THREADS");
  std::printf("LP_NUM_THREADS at the start of main: %s\n", at_start ? at_start : "(unset)");
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  if (argc > 3 && std::string(argv[2]) == "--threads") setenv("LP_NUM_THREADS", argv[3], 1);
  auto context = plat::GlContext::Create();
  if (!context || !context->MakeCurrent()) {
    std::fprintf(stderr, "no GL context\n");
    return 2;
  }
  constexpr int kWidth = 368;
  constexpr int kHeight = 640;
  const GLuint program = TextureProgram();
  if (!program) {
    std::fprintf(stderr, "no GL program\n");
    return 2;
  }
  glUseProgram(program);
  const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  GLuint vertices = 0;
  glGenBuffers(1, &vertices);
  glBindBuffer(GL_ARRAY_BUFFER, vertices);
  glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  // A source picture and two targets.
  std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  GLuint textures[3];
  GLuint framebuffers[2];
  glGenTextures(3, textures);
  glGenFramebuffers(2, framebuffers);
  for (int i = 0; i < 3; ++i) {
    glBindTexture(GL_TEXTURE_2D, textures[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 i == 2 ? picture.data() : nullptr);
    if (i < 2) {
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[i], 0);
    }
  }
  glViewport(0, 0, kWidth, kHeight);
  glBindTexture(GL_TEXTURE_2D, textures[2]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint32_t seed = 1;
  long rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFlush();
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 12000));
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFlush();
    ++rounds;
  }
  glFinish();
  std::printf("rasteriser threads %d, rounds %ld\n", RasteriserThreads(), rounds);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(2, framebuffers);
  glDeleteTextures(3, textures);
  glDeleteBuffers(1, &vertices);
  glDeleteProgram(program);
  return 0;
}
