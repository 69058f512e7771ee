/*
 * Counts pictures in one process-wide table of atomics, indexed by stage and then cause, and keeps
 * a separate running total of pictures waiting between stages. CountPictures adds to the table
 * from whichever thread calls it, and ReadPictureLedger copies it into a plain PictureLedger.
 * Since, Of, Shed and Text then work on such copies alone, so a caller takes one reading before
 * and one after the span it wants to judge.
 */
#include "foundation/picture_ledger.h"

namespace avcore {
namespace {

using Counters = std::array<std::array<std::atomic<int64_t>, PictureLedger::kCauses>, PictureLedger::kStages>;

// Never destroyed: threads that count at process exit still find it.
Counters& TheCounters() {
  // The braces value-initialise the nested arrays, so each counter starts at zero; the static
  // local is built once even when several threads arrive first together.
  static Counters* counters = new Counters{};
  return *counters;
}

std::atomic<int64_t>& Waiting() {
  static std::atomic<int64_t>* waiting = new std::atomic<int64_t>(0);
  return *waiting;
}

}  // namespace

// A signed change: a place adds 1 when it takes a picture in and -1 when it lets go, so unpaired
// calls leave the total off for the rest of the process.
void AddPicturesWaiting(int64_t delta) { Waiting().fetch_add(delta, std::memory_order_relaxed); }

int64_t PicturesWaiting() { return Waiting().load(std::memory_order_relaxed); }

const char* PictureStageName(PictureStage stage) {
  switch (stage) {
    case PictureStage::kCapture: return "capture";
    case PictureStage::kCustomInput: return "custom input";
    case PictureStage::kFilter: return "filter";
    case PictureStage::kRender: return "render";
    case PictureStage::kCanvas: return "canvas";
    case PictureStage::kEncoder: return "encoder";
    case PictureStage::kPublisher: return "publisher";
    case PictureStage::kQueue: return "queue";
    case PictureStage::kStageCount: break;
  }
  // Reached for kStageCount and for values outside the enum. With no default case, compilers that
  // check enum switches can point out a stage that has no name yet.
  return "?";
}

const char* PictureCauseName(PictureCause cause) {
  switch (cause) {
    case PictureCause::kLate: return "late";
    case PictureCause::kQueueFull: return "queue full";
    case PictureCause::kFrameRate: return "frame rate";
    case PictureCause::kFormat: return "format";
    case PictureCause::kStop: return "stop";
    case PictureCause::kNotPushing: return "not pushing";
    case PictureCause::kPaused: return "paused";
    case PictureCause::kEncoderSkip: return "encoder skip";
    case PictureCause::kCongestion: return "congestion";
    case PictureCause::kKeyFrameWait: return "key-frame wait";
    case PictureCause::kError: return "error";
    case PictureCause::kRepeated: return "repeated";
    case PictureCause::kCauseCount: break;
  }
  return "?";
}

void CountPictures(PictureStage stage, PictureCause cause, int64_t n) {
  const int s = static_cast<int>(stage), c = static_cast<int>(cause);
  // Both indexes are checked before the table is touched: kStageCount and kCauseCount equal the
  // array sizes and would land one past the end. Counts of zero or less are ignored, so a counter
  // never goes down by this call.
  if (s < 0 || s >= PictureLedger::kStages || c < 0 || c >= PictureLedger::kCauses || n <= 0) return;
  TheCounters()[s][c].fetch_add(n, std::memory_order_relaxed);
}

int64_t PictureLedger::Of(PictureCause cause) const {
  int64_t n = 0;
  for (const auto& stage : counts) n += stage[static_cast<int>(cause)];
  return n;
}

int64_t PictureLedger::Shed() const {
  int64_t n = 0;
  // Repeated pictures were added, not lost. With late 3, stop 4 and repeated 1 the sum is 7.
  for (const auto& stage : counts)
    for (int c = 0; c < kCauses; ++c)
      if (c != static_cast<int>(PictureCause::kRepeated)) n += stage[c];
  return n;
}

std::string PictureLedger::Text() const {
  std::string out;
  for (int s = 0; s < kStages; ++s) {
    for (int c = 0; c < kCauses; ++c) {
      if (counts[s][c] == 0) continue;
      // The separator goes in front of each entry but the first, so skipped zero counts leave no
      // stray commas. Entries follow enum order, stage first and cause within it.
      if (!out.empty()) out += ", ";
      out += std::string(PictureStageName(static_cast<PictureStage>(s))) + "/" +
             PictureCauseName(static_cast<PictureCause>(c)) + " " + std::to_string(counts[s][c]);
    }
  }
  return out.empty() ? "none" : out;
}

// The later reading is the object and the earlier one the argument; swapped, the differences come
// out negative.
PictureLedger PictureLedger::Since(const PictureLedger& earlier) const {
  PictureLedger d;
  for (int s = 0; s < kStages; ++s)
    for (int c = 0; c < kCauses; ++c) d.counts[s][c] = counts[s][c] - earlier.counts[s][c];
  return d;
}

PictureLedger ReadPictureLedger() {
  PictureLedger out;
  const Counters& counters = TheCounters();
  for (int s = 0; s < PictureLedger::kStages; ++s)
    for (int c = 0; c < PictureLedger::kCauses; ++c) out.counts[s][c] = counters[s][c].load(std::memory_order_relaxed);
  return out;
}

}  // namespace avcore
