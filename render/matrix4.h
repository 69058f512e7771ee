#pragma once
// A 4x4 float matrix, column-major as GL expects, with post-multiplying
// transforms. GL thread only, like the views that use it.
namespace avcore {

class Matrix4 {
 public:
  Matrix4();  // identity
  Matrix4(const Matrix4& other);
  Matrix4& operator=(const Matrix4& other);
  ~Matrix4();

  void SetIdentity();
  void Assign(const Matrix4& other);
  void Assign(const float* values);  // 16 floats
  // this = this * rhs
  void Multiply(const Matrix4& rhs);
  void Multiply(const float* rhs);
  void Translate(float x, float y, float z);
  void Scale(float x, float y, float z);
  // Angle in radians about the axis (ax, ay, az); a zero axis changes nothing.
  void Rotate(float angle, float ax, float ay, float az);
  void SetPerspective(float aspect, float focal, float near_plane, float far_plane);
  void SetOrtho(float left, float right, float bottom, float top, float near_plane, float far_plane);
  // Combines the elements in storage order as rows, then divides by w.
  void TransformPoint(const float in[3], float out[3]) const;

  float* data() { return m_; }
  const float* data() const { return m_; }
  float operator[](int i) const { return m_[i]; }

 private:
  float* m_;
};

}  // namespace avcore
