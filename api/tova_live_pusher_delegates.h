#pragma once
// The application's delegate interfaces. Every method has an empty default
// body; the pusher holds delegates weakly.

class TovaLivePusherErrorDelegate {
 public:
  virtual ~TovaLivePusherErrorDelegate() = default;
};

class TovaLivePusherInfoDelegate {
 public:
  virtual ~TovaLivePusherInfoDelegate() = default;
};

class TovaLivePusherNetworkDelegate {
 public:
  virtual ~TovaLivePusherNetworkDelegate() = default;
};

class TovaLivePusherBGMDelegate {
 public:
  virtual ~TovaLivePusherBGMDelegate() = default;
};

class TovaLivePusherCustomFilterDelegate {
 public:
  virtual ~TovaLivePusherCustomFilterDelegate() = default;
};

class TovaLivePusherCustomDetectorDelegate {
 public:
  virtual ~TovaLivePusherCustomDetectorDelegate() = default;
};

class TovaLivePusherSnapshotDelegate {
 public:
  virtual ~TovaLivePusherSnapshotDelegate() = default;
};

class TovaLivePusherAudioSampleDelegate {
 public:
  virtual ~TovaLivePusherAudioSampleDelegate() = default;
};
