#pragma once
// A process-wide ledger of the pictures the video road sheds, and of those
// it adds, by stage and by cause. Each stage that lets go of a picture
// without handing it on counts it here with the reason; a stage that makes
// a picture of its own (a repeat of the last one) counts that too. The push
// tests read it around a push: the pictures the camera offered and those
// added, less those shed for a cause, are what the recording must hold,
// within the few that were between two stages at the instant of the stop.
// A picture that goes missing without a count is a loss nothing explains.
//
// Counting is one relaxed atomic increment; reading takes a snapshot of
// every counter (not one instant across them: a picture moving between two
// stages meanwhile may be seen in neither or both).
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace avcore {

// Where a picture was shed or added.
enum class PictureStage : int {
  kCapture = 0,    // the camera's capture: delegate backlog and capture plugin
  kCustomInput,    // the application's own pictures (custom video plugin)
  kFilter,         // the detector and the sharpener between stages
  kRender,         // the render plugin and its canvas
  kCanvas,         // the canvas plugin of the application's road
  kEncoder,        // the video encoder plugin and its encoders
  kPublisher,      // the RTMP and real-time publishers
  kQueue,          // a plugin's data queue (serial task queue)
  kStageCount
};

// Why.
enum class PictureCause : int {
  kLate = 0,       // too late to be of use: a stage busy with an earlier one
  kQueueFull,      // refused by a full queue or pool
  kFrameRate,      // over the configured frame rate
  kFormat,         // a format or size the stage does not take
  kStop,           // held in a stage or its queue when the push stopped or the link went
  kNotPushing,     // no push to go to: the preview only, or a publisher not (yet) connected
  kPaused,         // the push is paused
  kEncoderSkip,    // the encoder skipped it
  kCongestion,     // the publisher trimmed its queue under congestion
  kKeyFrameWait,   // a publisher waiting for a key frame after a loss or at its start
  kError,          // the stage failed on it (no memory, a refused encode, too long to send)
  kRepeated,       // added: the last picture sent again
  kCauseCount
};

const char* PictureStageName(PictureStage stage);
const char* PictureCauseName(PictureCause cause);

// Counts `n` pictures shed (or, for kRepeated, added) at `stage` for `cause`.
void CountPictures(PictureStage stage, PictureCause cause, int64_t n = 1);
inline void CountPicture(PictureStage stage, PictureCause cause) { CountPictures(stage, cause, 1); }

// What the ledger held at one reading, or the difference of two readings.
struct PictureLedger {
  static constexpr int kStages = static_cast<int>(PictureStage::kStageCount);
  static constexpr int kCauses = static_cast<int>(PictureCause::kCauseCount);
  std::array<std::array<int64_t, kCauses>, kStages> counts{};

  int64_t At(PictureStage stage, PictureCause cause) const {
    return counts[static_cast<int>(stage)][static_cast<int>(cause)];
  }
  // All stages' counts of `cause`.
  int64_t Of(PictureCause cause) const;
  // Every picture shed, whatever the cause (kRepeated is not shed).
  int64_t Shed() const;
  // Pictures added (kRepeated).
  int64_t Added() const { return Of(PictureCause::kRepeated); }
  // "render/late 3, queue/stop 1", the counts that are not zero; "none".
  std::string Text() const;
  // The counts of this reading less those of `earlier`.
  PictureLedger Since(const PictureLedger& earlier) const;
};

// The process's ledger now.
PictureLedger ReadPictureLedger();

// Pictures waiting between two stages: in a plugin's data queue, or in the
// camera delegate's backlog. Each place adds what it takes in and takes
// away what it lets go of (run, handed on, or shed and counted). Read at a
// push's window ends it says how many pictures were truly between stages
// then; a picture lost without a count is not among them.
void AddPicturesWaiting(int64_t delta);
int64_t PicturesWaiting();

}  // namespace avcore
