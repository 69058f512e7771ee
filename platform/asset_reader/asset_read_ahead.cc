/*
 * Reads asset blocks on a worker thread ahead of the consumer. Callers record requests under one
 * mutex and wake the worker, which opens, rewinds and reads with the mutex released. Blocks pass
 * to the consumer through a queue limited by bytes. Two counters expose stale work: generation_
 * changes when an asset is opened or closed, epoch_ on a rewind as well. wake_ signals the worker
 * and changed_ signals waiting callers.
 */
#include "platform/asset_reader/asset_read_ahead.h"

#include <algorithm>
#include <utility>

#include "platform/thread/thread.h"

namespace plat {

AssetReadAhead::AssetReadAhead() {
  // Started in the body, once the members are constructed, because Run uses them at once.
  thread_ = std::thread([this] { Run(); });
}

AssetReadAhead::~AssetReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the worker can't miss it between testing the flag and starting to
    // wait. It is atomic because the reader's interrupt reads it without the mutex.
    stop_.store(true);
  }
  wake_.notify_all();
  thread_.join();
}

// Needs the mutex. Clearing both together keeps buffered_bytes_ equal to the sum of the queued
// block sizes.
void AssetReadAhead::DropBlocksLocked() {
  blocks_.clear();
  buffered_bytes_ = 0;
}

void AssetReadAhead::Open(const std::string& url_or_path, int sample_rate, int channels,
                          OpenedCallback opened) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Interrupts a reader still busy with the previous asset and marks its results stale.
    generation_.fetch_add(1);
    ++epoch_;
    idle_ = false;
    open_request_ = OpenRequest{url_or_path, sample_rate, channels, std::move(opened)};
    open_status_ = AssetStatus::kPending;
    duration_s_ = 0;
    rewind_request_ = false;
    rewind_status_ = AssetStatus::kOk;
    DropBlocksLocked();
    finished_ = false;
    final_ = AssetStatus::kEnd;
    // Two bytes per sample: 48000 Hz in two channels makes 192000 bytes a second, scaled below to
    // kAheadMs. The clamps bound the product, and the minimum of 1 lets reading proceed even at a
    // rate of zero.
    const int64_t bytes_per_s =
        int64_t{std::clamp(sample_rate, 0, 384000)} * std::clamp(channels, 0, 8) * 2;
    limit_bytes_ = static_cast<size_t>(std::max<int64_t>(1, bytes_per_s * kAheadMs / 1000));
  }
  wake_.notify_all();
}

AssetStatus AssetReadAhead::OpenStatus(bool wait, double* duration_s) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) changed_.wait(lock, [this] { return open_status_ != AssetStatus::kPending; });
  if (duration_s != nullptr) *duration_s = duration_s_;
  return open_status_;
}

AssetStatus AssetReadAhead::Rewind(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto open = [this] {
    // Pending counts as open, so a rewind requested during opening is kept until the reader
    // exists.
    return open_status_ == AssetStatus::kOk || open_status_ == AssetStatus::kPending;
  };
  if (!open()) return AssetStatus::kReadFailed;
  // Makes the worker discard a block it is reading from the old position.
  ++epoch_;
  DropBlocksLocked();
  finished_ = false;
  final_ = AssetStatus::kEnd;
  rewind_request_ = true;
  rewind_status_ = AssetStatus::kPending;
  idle_ = false;
  wake_.notify_all();
  if (!wait) return AssetStatus::kPending;
  // Also ends if opening fails, since no reader will then carry out the rewind; a status still
  // pending becomes kReadFailed.
  changed_.wait(lock, [&] { return rewind_status_ != AssetStatus::kPending || !open(); });
  return rewind_status_ == AssetStatus::kPending ? AssetStatus::kReadFailed : rewind_status_;
}

bool AssetReadAhead::ReadyLocked() const {
  return !blocks_.empty() || finished_ ||
         (open_status_ != AssetStatus::kOk && open_status_ != AssetStatus::kPending);
}

bool AssetReadAhead::Ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadyLocked();
}

AssetStatus AssetReadAhead::Next(AssetBlock* block, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) changed_.wait(lock, [this] { return ReadyLocked(); });
  // Queued blocks go out before the final status, so an end or failure met while reading ahead
  // reaches the consumer after the data that preceded it.
  if (!blocks_.empty()) {
    *block = std::move(blocks_.front());
    blocks_.pop_front();
    buffered_bytes_ -= block->data.size();
    idle_ = false;
    lock.unlock();
    // Taking a block may bring the queue under its limit, so the worker has to look again.
    wake_.notify_all();
    return AssetStatus::kOk;
  }
  if (finished_) return final_;
  if (open_status_ != AssetStatus::kOk && open_status_ != AssetStatus::kPending) {
    return AssetStatus::kEnd;
  }
  return AssetStatus::kPending;
}

void AssetReadAhead::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1);
    ++epoch_;
    idle_ = false;
    open_request_.reset();
    // A closed asset looks like a failed open with a finished stream, so waiting calls return and
    // Next gives kEnd.
    open_status_ = AssetStatus::kOpenFailed;
    rewind_request_ = false;
    rewind_status_ = AssetStatus::kOk;
    DropBlocksLocked();
    finished_ = true;
    final_ = AssetStatus::kEnd;
  }
  wake_.notify_all();
  changed_.notify_all();
}

void AssetReadAhead::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Calls that hand the worker something to do clear idle_ themselves, so a flag left from before
  // the request can't end this wait early.
  changed_.wait(lock, [this] { return idle_; });
}

size_t AssetReadAhead::buffered_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_bytes_;
}

void AssetReadAhead::Run() {
  SetCurrentThreadName("asset_read_ahead");
  std::unique_ptr<AssetReader> reader;
  uint64_t reader_generation = 0;
  // Readers go outside the lock: closing one may take a moment.
  auto drop = [](std::unique_lock<std::mutex>& lock, std::unique_ptr<AssetReader> r) {
    lock.unlock();
    r.reset();
    lock.lock();
  };
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load()) {
    // Releases an outdated reader before a new one is opened. The loop then starts over, because
    // drop gave up the lock and the state may have changed.
    if (reader && reader_generation != generation_.load()) {
      drop(lock, std::move(reader));
      continue;
    }
    if (open_request_) {
      OpenRequest request = std::move(*open_request_);
      open_request_.reset();
      const uint64_t generation = generation_.load();
      lock.unlock();
      auto next = std::make_unique<AssetReader>();
      // Runs without the mutex and so reads atomics alone. It stops the reader once a newer Open,
      // a Close or the destructor makes its work pointless.
      next->SetInterrupt([this, generation] {
        return stop_.load() || generation_.load() != generation;
      });
      AssetStatus status = next->Open(request.url, request.sample_rate, request.channels);
      double duration = 0;
      if (status == AssetStatus::kOk) {
        duration = next->duration_s();
        status = next->StartReading(0);
      }
      lock.lock();
      if (generation != generation_.load()) {
        drop(lock, std::move(next));  // closed or opened again meanwhile
        continue;
      }
      open_status_ = status;
      duration_s_ = duration;
      if (status == AssetStatus::kOk) {
        reader = std::move(next);
        reader_generation = generation;
      } else {
        finished_ = true;
        final_ = AssetStatus::kEnd;
        drop(lock, std::move(next));
      }
      changed_.notify_all();
      // Tested again because drop may have released the lock. The callback runs unlocked and may
      // call Open or Close, but a waiting Rewind or WaitIdle would block the thread that has to
      // finish it.
      if (request.opened && !stop_.load() && generation == generation_.load()) {
        lock.unlock();
        request.opened(status, duration);
        lock.lock();
      }
      continue;
    }
    if (reader && rewind_request_) {
      // Cleared before unlocking, so a Rewind that arrives meanwhile sets it again and gets its
      // own pass.
      rewind_request_ = false;
      const uint64_t epoch = epoch_;
      lock.unlock();
      const AssetStatus status = reader->StartReading(0);
      lock.lock();
      // A newer request owns the status by now if the epoch moved, so this result is dropped.
      if (epoch == epoch_) {
        rewind_status_ = status;
        if (status != AssetStatus::kOk) {
          finished_ = true;
          final_ = status;
        }
        changed_.notify_all();
      }
      continue;
    }
    // The limit is tested before the read, so the queue can exceed it by up to one block.
    if (reader && !finished_ && buffered_bytes_ < limit_bytes_) {
      const uint64_t epoch = epoch_;
      lock.unlock();
      AssetBlock block;
      const AssetStatus status = reader->Next(&block);
      lock.lock();
      if (epoch != epoch_) continue;  // rewound, closed or replaced meanwhile
      if (status == AssetStatus::kOk) {
        buffered_bytes_ += block.data.size();
        blocks_.push_back(std::move(block));
      } else {
        // Stops reading after an end or a failure until Rewind or Open resets the flag.
        finished_ = true;
        final_ = status;
      }
      changed_.notify_all();
      continue;
    }
    idle_ = true;
    changed_.notify_all();
    // Needs no predicate: the loop tests its conditions again after every wake, and requests are
    // made under the mutex, so none slips in between those tests and the wait.
    wake_.wait(lock);
    idle_ = false;
  }
  // Frees the last reader on this thread, before the destructor's join returns.
  drop(lock, std::move(reader));
}

}  // namespace plat
