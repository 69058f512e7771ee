#pragma once
// Reads a media asset ahead of its consumer on a thread of its own: the
// thread opens, decodes, rewinds and closes the asset, and keeps a small
// bounded buffer of converted blocks. A consumer that must not wait on the
// network never does: every call returns at once unless it asks to wait.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/asset_reader/asset_reader.h"

namespace plat {

class AssetReadAhead {
 public:
  // Converted PCM decoded ahead at most, in ms of output (at least one block).
  static constexpr int kAheadMs = 500;

  // Starts the thread "asset_read_ahead".
  AssetReadAhead();
  // Interrupts what the thread waits on and joins it.
  ~AssetReadAhead();
  AssetReadAhead(const AssetReadAhead&) = delete;
  AssetReadAhead& operator=(const AssetReadAhead&) = delete;

  // Told the outcome of an open, as OpenStatus then answers it.
  using OpenedCallback = std::function<void(AssetStatus status, double duration_s)>;

  // Drops the current asset with its blocks (a read in progress is
  // interrupted) and opens `url_or_path` as AssetReader::Open does, positioned
  // at its start. `opened` (optional) is called on the thread, without any
  // lock of the reader held, once the open has ended; not when a later Open
  // or Close, or the destructor, came first (one that comes while it runs
  // does not stop it).
  void Open(const std::string& url_or_path, int sample_rate, int channels,
            OpenedCallback opened = nullptr);
  // Outcome of the last Open: kPending while it runs (`wait`: waits for it),
  // then kOk, a failure of AssetReader::Open, or kReadFailed when the start
  // cannot be read. `duration_s` (optional) gets the asset's duration.
  AssetStatus OpenStatus(bool wait, double* duration_s = nullptr);
  // Reads from the start again, dropping the blocks held. kPending while the
  // rewind runs (`wait`: waits for it), then kOk or kReadFailed; kReadFailed
  // at once without an open asset.
  AssetStatus Rewind(bool wait);
  // The next block: kOk; kPending when none is decoded yet (`wait`: waits for
  // one); after the last block kEnd, or the failure that ended the asset
  // (kReadFailed, kConvertFailed); kEnd without an open asset.
  AssetStatus Next(AssetBlock* block, bool wait);
  // True when Next would not answer kPending.
  bool Ready() const;
  // Drops the asset with its blocks; a read in progress is interrupted.
  // Returns at once.
  void Close();
  // Waits until the thread has nothing to do: the blocks held reach
  // kAheadMs, the asset finished, or there is none.
  void WaitIdle();
  // Bytes of converted PCM held.
  size_t buffered_bytes() const;

 private:
  struct OpenRequest {
    std::string url;
    int sample_rate = 0;
    int channels = 0;
    OpenedCallback opened;
  };
  void Run();
  bool ReadyLocked() const;
  void DropBlocksLocked();

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the thread waits for work
  std::condition_variable changed_;  // consumers wait for results
  std::atomic<bool> stop_{false};
  bool idle_ = false;  // the thread waits for work
  // Bumped by Open and Close: reads of an older asset are interrupted.
  std::atomic<uint64_t> generation_{0};
  // Bumped by Open, Close and Rewind: blocks decoded before are dropped.
  uint64_t epoch_ = 0;
  std::optional<OpenRequest> open_request_;
  AssetStatus open_status_ = AssetStatus::kOpenFailed;  // no asset yet
  double duration_s_ = 0;
  bool rewind_request_ = false;
  AssetStatus rewind_status_ = AssetStatus::kOk;
  std::deque<AssetBlock> blocks_;
  size_t buffered_bytes_ = 0;
  size_t limit_bytes_ = 1;
  bool finished_ = true;  // no further block until a rewind or an open
  AssetStatus final_ = AssetStatus::kEnd;
  std::thread thread_;
};

}  // namespace plat
