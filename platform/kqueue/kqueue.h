#pragma once
// A kqueue-like interface emulated on epoll (level-triggered).
//
// Each descriptor may carry a read and a write filter, each with its own user
// pointer. Filters are added (and enabled), disabled, re-enabled and deleted
// by change records; a wait returns one record per ready filter, write before
// read for the same descriptor. Hang-ups and socket errors are reported as
// readiness of the enabled filters (with kEvEof), never as kEvError; kEvError
// only marks a change that failed.
#include <time.h>

#include <cstdint>

namespace plat {

constexpr int16_t kEvFiltRead = -1;
constexpr int16_t kEvFiltWrite = -2;

constexpr uint16_t kEvAdd = 0x0001;
constexpr uint16_t kEvDelete = 0x0002;
constexpr uint16_t kEvEnable = 0x0004;
constexpr uint16_t kEvDisable = 0x0008;
constexpr uint16_t kEvError = 0x4000;
constexpr uint16_t kEvEof = 0x8000;

// Plain record (no initialisers, so large event arrays cost nothing to make).
struct KEvent {
  uintptr_t ident;  // descriptor
  int16_t filter;   // kEvFiltRead or kEvFiltWrite
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;    // bytes readable (read filter); errno for kEvError
  void* udata;
};

inline KEvent MakeKEvent(int fd, int16_t filter, uint16_t flags, void* udata) {
  KEvent ev{};
  ev.ident = static_cast<uintptr_t>(fd);
  ev.filter = filter;
  ev.flags = flags;
  ev.udata = udata;
  return ev;
}

// Creates a queue; returns its descriptor or -1 with errno set.
int Kqueue();

// Applies `nchanges` changes in order, then waits for up to `nevents` events
// (no wait when nevents is 0). `timeout` null means no limit.
// A failed change is reported as a kEvError record (data = errno) when there is
// room in `events`; otherwise the call stops and returns -1 with errno set.
// Returns the number of records written to `events`, 0 on time-out, -1 on error.
int Kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
           const timespec* timeout);

// Closes a queue made by Kqueue().
int KqueueClose(int kq);

// Number of change records submitted to `kq` so far.
uint64_t KqueueChangeCount(int kq);

}  // namespace plat
