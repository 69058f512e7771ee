/*
 * Implements the matrix on a heap block of 16 floats that each object owns alone. The element at a
 * given row and column sits at column * 4 + row. Translate, Scale and Rotate are in-place
 * shortcuts for multiplying on the right, so the transform added last acts on a point first.
 * SetPerspective and SetOrtho replace the whole content instead of combining with it.
 */
#include "render/matrix4.h"

#include <cmath>
#include <cstring>

namespace avcore {

Matrix4::Matrix4() : m_(new float[16]) { SetIdentity(); }

Matrix4::Matrix4(const Matrix4& other) : m_(new float[16]) { Assign(other); }

// Both objects already own a block, so only the values are copied and nothing is reallocated.
Matrix4& Matrix4::operator=(const Matrix4& other) {
  if (this != &other) Assign(other);
  return *this;
}

Matrix4::~Matrix4() { delete[] m_; }

void Matrix4::SetIdentity() {
  std::memset(m_, 0, 16 * sizeof(float));
  m_[0] = m_[5] = m_[10] = m_[15] = 1.0f;
}

void Matrix4::Assign(const Matrix4& other) { Assign(other.m_); }

// memmove allows the source to overlap this matrix's own storage.
void Matrix4::Assign(const float* values) { std::memmove(m_, values, 16 * sizeof(float)); }

void Matrix4::Multiply(const Matrix4& rhs) { Multiply(rhs.m_); }

void Matrix4::Multiply(const float* rhs) {
  // The product is built aside because rhs may point at this matrix, and each result needs the old
  // elements.
  float r[16];
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += m_[k * 4 + row] * rhs[c * 4 + k];
      r[c * 4 + row] = sum;
    }
  }
  std::memcpy(m_, r, sizeof(r));
}

void Matrix4::Translate(float x, float y, float z) {
  // Column 3 += x * column 0 + y * column 1 + z * column 2.
  for (int row = 0; row < 4; ++row) {
    // Safe in place: only column 3 is written and only columns 0 to 2 feed it.
    m_[12 + row] += m_[row] * x + m_[4 + row] * y + m_[8 + row] * z;
  }
}

void Matrix4::Scale(float x, float y, float z) {
  for (int row = 0; row < 4; ++row) {
    m_[row] *= x;
    m_[4 + row] *= y;
    m_[8 + row] *= z;
  }
}

void Matrix4::Rotate(float angle, float ax, float ay, float az) {
  const float length = std::sqrt(ax * ax + ay * ay + az * az);
  // Returns before the division by the length below.
  if (length == 0.0f) return;
  if (length != 1.0f) {
    ax /= length;
    ay /= length;
    az /= length;
  }
  float s;
  float c;
  sincosf(angle, &s, &c);
  const float k = 1.0f - c;
  // Rotation matrix from axis and angle, stored by columns. For the z axis, column 0 is (c, s, 0),
  // so positive angles turn x towards y.
  const float r[9] = {
      ax * ax * k + c,      ax * ay * k + az * s, ax * az * k - ay * s,  // column 0
      ax * ay * k - az * s, ay * ay * k + c,      ay * az * k + ax * s,  // column 1
      ax * az * k + ay * s, ay * az * k - ax * s, az * az * k + c,       // column 2
  };
  // Each new column mixes all three old ones, so they are written back only when complete. Column
  // 3 is left alone, since a rotation keeps the origin in place.
  float out[12];
  for (int col = 0; col < 3; ++col) {
    for (int row = 0; row < 4; ++row) {
      out[col * 4 + row] = m_[row] * r[col * 3] + m_[4 + row] * r[col * 3 + 1] +
                           m_[8 + row] * r[col * 3 + 2];
    }
  }
  std::memcpy(m_, out, sizeof(out));
}

// The near plane cancels out of the scales: m_[5] equals focal and m_[0] equals focal / aspect.
// Depth -near_plane maps to -1 and -far_plane to 1. Aspect, focal and near_plane must not be 0,
// and the planes must differ.
void Matrix4::SetPerspective(float aspect, float focal, float near_plane, float far_plane) {
  std::memset(m_, 0, 16 * sizeof(float));
  const float height = 2.0f * near_plane / focal;
  m_[0] = 2.0f * near_plane / (aspect * height);
  m_[5] = 2.0f * near_plane / height;
  m_[10] = -(near_plane + far_plane) / (far_plane - near_plane);
  // Makes w equal to -z, which produces the perspective divide.
  m_[11] = -1.0f;
  m_[14] = -2.0f * far_plane * near_plane / (far_plane - near_plane);
}

// Maps each range to [-1, 1], with z negated so that -near_plane gives -1. For 0 to 640, x = 320
// becomes 320 * 2 / 640 - 1 = 0. Swapping bottom and top flips the picture, but no pair may be
// equal.
void Matrix4::SetOrtho(float left, float right, float bottom, float top, float near_plane,
                       float far_plane) {
  std::memset(m_, 0, 16 * sizeof(float));
  m_[0] = 2.0f / (right - left);
  m_[5] = 2.0f / (top - bottom);
  m_[10] = -2.0f / (far_plane - near_plane);
  m_[12] = -(right + left) / (right - left);
  m_[13] = -(top + bottom) / (top - bottom);
  m_[14] = -(far_plane + near_plane) / (far_plane - near_plane);
  m_[15] = 1.0f;
}

void Matrix4::TransformPoint(const float in[3], float out[3]) const {
  // Copied first so that in and out may be the same array.
  const float x = in[0];
  const float y = in[1];
  const float z = in[2];
  const float w = m_[12] * x + m_[13] * y + m_[14] * z + m_[15];
  out[0] = (m_[0] * x + m_[1] * y + m_[2] * z + m_[3]) / w;
  out[1] = (m_[4] * x + m_[5] * y + m_[6] * z + m_[7]) / w;
  out[2] = (m_[8] * x + m_[9] * y + m_[10] * z + m_[11]) / w;
}

}  // namespace avcore
