#pragma once
// Easing curves, timed animations of views and the engine that steps them.
// Everything runs on the GL thread except AnimEngineSync::Add.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "render/object_map.h"
#include "render/render_operation.h"
#include "render/view.h"

namespace avcore {

class Equation {
 public:
  virtual float value(float t) const = 0;
  virtual ~Equation() = default;
};

namespace EquaBox {

class EquaConst : public Equation {
 public:
  float value(float) const override { return 1.0f; }
};
class EquaLinear : public Equation {
 public:
  float value(float t) const override { return t; }
};
class EquaBackIn : public Equation {
 public:
  explicit EquaBackIn(float s = 3.4f) : s_(s) {}
  float value(float t) const override;

 private:
  float s_;
};
class EquaElasticOut : public Equation {
 public:
  float value(float t) const override;
};
class EquaDecelerate : public Equation {
 public:
  float value(float t) const override;
};
class EquaBounceOut : public Equation {
 public:
  float value(float t) const override;
};
class EquaPullThenLoose : public Equation {
 public:
  float value(float t) const override;
};
class EquaReturn : public Equation {
 public:
  float value(float t) const override;
};

}  // namespace EquaBox

// A new curve for the easing type; EquaConst outside 0..7.
Equation* CreateEquation(int type);
// The shared curve of a type, made once and never freed; EquaConst outside 0..7.
Equation* SharedEquation(int type);

class Animation {
 public:
  static constexpr int32_t kLoop = -6;
  static constexpr int32_t kPingPong = -7;
  static constexpr int32_t kReturnTrip = -8;

  // Takes start, duration, object id and the repetition fields of `op`.
  explicit Animation(const RenderOperation& op);
  virtual ~Animation();
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  virtual void OnAttach() {}
  virtual void OnStop() {}
  virtual void OnEnd() {}
  virtual void Reset(std::unique_ptr<RenderOperation>&) {}
  virtual void Update(float, long long) {}
  virtual void OnWait() {}
  virtual void OnRestart() {}

  // last = start, then OnAttach.
  void Attach();
  // One step; false when the animation is over and leaves the engine.
  bool Tick(long long now);
  // Ends the animation without OnEnd (the canvas's cancel).
  void Cancel() { start_ = -1; }

  void SetView(std::weak_ptr<View> view) { view_ = std::move(view); }
  void SetMap(ObjectMap<Animation>* map) { map_ = map; }

  int32_t id() const { return id_; }
  int64_t start() const { return start_; }
  int64_t duration() const { return duration_; }
  int32_t repeat() const { return repeat_; }
  bool reverse() const { return reverse_; }

 protected:
  std::shared_ptr<View> LockView() const { return view_.lock(); }

  int32_t id_;
  int64_t start_;
  int64_t last_ = -1;
  int64_t duration_;
  int64_t interval_ = 0;
  int64_t hold_ = 0;
  bool reverse_ = false;
  int32_t repeat_ = 0;
  std::weak_ptr<View> view_;
  ObjectMap<Animation>* map_ = nullptr;
  Equation* curve_ = nullptr;
};

// Marks its view finished when its time is up.
class DelAnimation : public Animation {
 public:
  using Animation::Animation;
  void OnEnd() override;
};

// Shows its view from the start time while the eased value is below 1.
class DisplayAnimation : public Animation {
 public:
  using Animation::Animation;
  void Update(float value, long long elapsed) override;
  void OnWait() override;
};

class AnimEngine {
 public:
  virtual ~AnimEngine() = default;
  virtual void Request(long long now) = 0;
  virtual void Stop() = 0;
  virtual void Start() = 0;
};

class AnimEngineSync : public AnimEngine {
 public:
  AnimEngineSync() = default;
  ~AnimEngineSync() override;

  // Any thread.
  void Add(std::shared_ptr<Animation>&& animation);
  // GL thread: joins the waiting animations, then steps every running one.
  void Request(long long now) override;
  void Stop() override { running_ = false; }
  void Start() override { running_ = true; }

  size_t running_count() const { return list_.size(); }

 private:
  struct Node {
    std::shared_ptr<Animation> animation;
    Node* next = nullptr;
  };

  std::list<std::shared_ptr<Animation>> list_;
  std::atomic<Node*> waiting_{nullptr};
  std::atomic<bool> running_{false};
};

}  // namespace avcore
