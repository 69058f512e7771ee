#pragma once
// Mean of consecutive blocks of `period` values.
#include <cstdint>

struct BlockMean {
  uint64_t period;
  uint64_t count;
  float sum;
  float mean;
};

void block_mean_init(BlockMean* stats, uint64_t period);
void block_mean_reset(BlockMean* stats);
// When the count reaches the period, the mean is taken and a new block starts.
void block_mean_add(BlockMean* stats, float value);
bool block_mean_at_boundary(const BlockMean* stats);
// The last completed mean; 0 before the first.
float block_mean_value(const BlockMean* stats);
