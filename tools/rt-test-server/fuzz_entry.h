#pragma once
// Every parser of what a client sends, for fuzzing: the datagram goes to
// each parser directly and through a server driven by hand.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

// Runs one input; must never crash, hang or read outside it.
void FuzzOne(const uint8_t* data, size_t size);
// Small valid datagrams of every kind the server reads.
std::vector<Bytes> SeedCorpus();
// What the server driven by FuzzOne has seen so far.
struct ServerStats;
ServerStats FuzzServerStats();

}  // namespace rtts
