#pragma once
// How many video items each running thread has handed along plugin links.
// Read beside a thread's scheduler figures, it gives the thread's pace
// through the pictures it carries: the pictures a stage sent over the time
// it could run.
#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace avcore {

struct ThreadVideoSends {
  pid_t tid = 0;
  uint64_t sent = 0;
};

// Counts one video item handed on by the calling thread.
void CountVideoSentOnThisThread();

// The counts of the threads that are running and have sent video, in no
// particular order; a thread's count goes when the thread ends.
std::vector<ThreadVideoSends> VideoSendsByThread();

}  // namespace avcore
