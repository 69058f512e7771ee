/*
 * Averages values in back-to-back blocks: adding accumulates a sum until the period is reached,
 * then publishes the mean and starts over, so readers see the last finished block.
 */
#include "apm/dsp/block_mean.h"

void block_mean_init(BlockMean* stats, uint64_t period) {
  stats->period = period;
  block_mean_reset(stats);
}

void block_mean_reset(BlockMean* stats) {
  stats->count = 0;
  stats->sum = 0.0f;
  stats->mean = 0.0f;
}

void block_mean_add(BlockMean* stats, float value) {
  stats->sum += value;
  stats->count += 1;
  // A period of 0 behaves as 1.
  if (stats->count >= stats->period) {
    stats->mean = stats->sum / static_cast<float>(stats->count);
    stats->count = 0;
    stats->sum = 0.0f;
  }
}

// Also true after a reset, before a value arrives.
bool block_mean_at_boundary(const BlockMean* stats) { return stats->count == 0; }

float block_mean_value(const BlockMean* stats) { return stats->mean; }
