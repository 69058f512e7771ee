/*
 * Emulates kqueue calls with one epoll descriptor per queue, which is also the number callers
 * hold. A process-wide table maps that number to the queue's state: the filters registered for
 * each descriptor and the records left over from an earlier wait. Kevent applies its changes
 * first, hands out leftovers next and waits on epoll last, turning one epoll entry into as many as
 * two records. The registrations say what callers asked for, and Sync carries that over to the
 * kernel.
 */
#include "platform/kqueue/kqueue.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {
namespace {

// `present` lasts from add to delete; `enabled` can change in between without losing `udata`.
struct Filter {
  bool present = false;
  bool enabled = false;
  void* udata = nullptr;
};

// Epoll holds one entry per descriptor, so both filters share it. `in_epoll` can be out of date,
// because the kernel drops a descriptor by itself once it is closed.
struct Registration {
  Filter read;
  Filter write;
  bool in_epoll = false;

  uint32_t Mask() const {
    uint32_t m = 0;
    if (read.present && read.enabled) m |= EPOLLIN;
    if (write.present && write.enabled) m |= EPOLLOUT;
    return m;
  }
};

// `mu` guards the registrations, pending records and count. `epfd` is set before the queue enters
// the table and is then read without the lock.
struct Queue {
  int epfd = -1;
  std::mutex mu;
  std::map<int, Registration> regs;
  std::deque<KEvent> pending;  // records that did not fit into the caller's array
  uint64_t changes = 0;
};

struct Table {
  std::mutex mu;
  std::map<int, std::shared_ptr<Queue>> queues;
};

Table& Queues() {
  static auto* t = new Table;  // never destroyed: used until the process ends
  return *t;
}

// The shared pointer keeps the state alive for a thread still inside Kevent when KqueueClose
// removes the table entry.
std::shared_ptr<Queue> Find(int kq) {
  auto& t = Queues();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.queues.find(kq);
  return it == t.queues.end() ? nullptr : it->second;
}

// Brings epoll in line with the registration. A descriptor with no enabled
// filter is taken out of epoll (epoll would still report errors and hang-ups
// for a zero mask) while its registration is kept.
int Sync(Queue& q, int fd, Registration& r) {
  uint32_t mask = r.Mask();
  epoll_event ev{};
  ev.events = mask;
  ev.data.fd = fd;
  if (mask == 0) {
    if (!r.in_epoll) return 0;
    // Cleared before the call, so even after a failed removal the next enabled filter goes through
    // EPOLL_CTL_ADD.
    r.in_epoll = false;
    return epoll_ctl(q.epfd, EPOLL_CTL_DEL, fd, &ev);
  }
  if (r.in_epoll) {
    if (epoll_ctl(q.epfd, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    if (errno != ENOENT) return -1;
    // The descriptor was closed and its number reused: register the new one.
  }
  if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  r.in_epoll = true;
  return 0;
}

// Applies one change; returns 0 or an errno value.
int Apply(Queue& q, const KEvent& c) {
  int fd = static_cast<int>(c.ident);
  if (c.filter != kEvFiltRead && c.filter != kEvFiltWrite) return EINVAL;
  auto it = q.regs.find(fd);
  if (c.flags & kEvDelete) {
    if (it == q.regs.end()) return ENOENT;
    Filter& f = c.filter == kEvFiltRead ? it->second.read : it->second.write;
    if (!f.present) return ENOENT;
    // Resetting the filter also makes StillWanted reject its records that are still pending.
    f = Filter{};
    Registration& r = it->second;
    int err = 0;
    if (!r.read.present && !r.write.present) {
      if (r.in_epoll) {
        epoll_event ev{};
        if (epoll_ctl(q.epfd, EPOLL_CTL_DEL, fd, &ev) != 0) err = errno;
      } else if (fcntl(fd, F_GETFD) < 0) {
        // A descriptor with its filters disabled is not in epoll, so fcntl has to tell whether it
        // is still open. In either branch the registration is erased even when an error is
        // returned.
        err = EBADF;
      }
      q.regs.erase(it);
      return err;
    }
    return Sync(q, fd, r) == 0 ? 0 : errno;
  }
  if (c.flags & kEvAdd) {
    // An add with kEvDisable can leave a zero mask, and Sync then succeeds without asking the
    // kernel, so a bad descriptor must be caught here.
    if (fcntl(fd, F_GETFD) < 0) return EBADF;
    bool created = it == q.regs.end();
    if (created) it = q.regs.emplace(fd, Registration{}).first;
    Registration& r = it->second;
    Filter& f = c.filter == kEvFiltRead ? r.read : r.write;
    Filter saved = f;
    f.present = true;
    f.enabled = !(c.flags & kEvDisable);
    f.udata = c.udata;
    if (Sync(q, fd, r) != 0) {
      // errno is copied before the clean-up can change it. The filter goes back to its earlier
      // state, and a registration made by this call is removed.
      int err = errno;
      f = saved;
      if (created) q.regs.erase(it);
      return err;
    }
    return 0;
  }
  if (c.flags & (kEvEnable | kEvDisable)) {
    if (it == q.regs.end()) return ENOENT;
    Registration& r = it->second;
    Filter& f = c.filter == kEvFiltRead ? r.read : r.write;
    if (!f.present) return ENOENT;
    bool saved = f.enabled;
    // With both flags set, enable wins here, whereas in an add disable wins. A null `udata` keeps
    // the pointer given earlier.
    f.enabled = (c.flags & kEvEnable) != 0;
    if (c.udata) f.udata = c.udata;
    if (Sync(q, fd, r) != 0) {
      int err = errno;
      f.enabled = saved;
      return err;
    }
    return 0;
  }
  return EINVAL;
}

// Null becomes -1, epoll's wait without limit. One nanosecond becomes 1 ms, 1,500,000 ns become 2
// ms, and zero stays zero, which only polls.
int TimeoutMs(const timespec* t) {
  if (!t) return -1;
  // Round up so that a wait never ends before the time asked for.
  long long ms = static_cast<long long>(t->tv_sec) * 1000 + (t->tv_nsec + 999999) / 1000000;
  if (ms > INT_MAX) return -1;  // beyond epoll's range: treated as no limit
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Drops pending records whose filter is gone or disabled.
bool StillWanted(Queue& q, const KEvent& ev) {
  // A change made after the record was queued may have disabled or deleted its filter.
  auto it = q.regs.find(static_cast<int>(ev.ident));
  if (it == q.regs.end()) return false;
  const Filter& f = ev.filter == kEvFiltRead ? it->second.read : it->second.write;
  return f.present && f.enabled;
}

// Rejected records take no slot, so the result can be 0 although the queue held some; Kevent then
// goes on to wait.
int TakePending(Queue& q, KEvent* events, int nevents) {
  int n = 0;
  while (n < nevents && !q.pending.empty()) {
    KEvent ev = q.pending.front();
    q.pending.pop_front();
    if (StillWanted(q, ev)) events[n++] = ev;
  }
  return n;
}

}  // namespace

int Kqueue() {
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return -1;
  auto q = std::make_shared<Queue>();
  q->epfd = epfd;
  auto& t = Queues();
  std::lock_guard<std::mutex> lock(t.mu);
  t.queues[epfd] = std::move(q);
  return epfd;
}

int KqueueClose(int kq) {
  {
    auto& t = Queues();
    std::lock_guard<std::mutex> lock(t.mu);
    // Erased before the close: once closed, the number can be handed to a new queue, and a later
    // erase would remove that queue's entry.
    t.queues.erase(kq);
  }
  return close(kq);
}

uint64_t KqueueChangeCount(int kq) {
  auto q = Find(kq);
  if (!q) return 0;
  std::lock_guard<std::mutex> lock(q->mu);
  return q->changes;
}

int Kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
           const timespec* timeout) {
  auto q = Find(kq);
  if (!q || nchanges < 0 || nevents < 0) {
    errno = EBADF;
    return -1;
  }
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    for (int i = 0; i < nchanges; ++i) {
      // Counted before it is applied, so failed changes count too.
      ++q->changes;
      int err = Apply(*q, changes[i]);
      if (err == 0) continue;
      if (n < nevents) {
        KEvent e = changes[i];
        e.flags = kEvError;
        e.data = err;
        events[n++] = e;
      } else {
        errno = err;
        return -1;
      }
    }
    // Error records are returned without waiting. A zero `nevents` must stop here as well, since
    // epoll_wait rejects a maximum of 0.
    if (n > 0 || nevents == 0) return n;
    n = TakePending(*q, events, nevents);
    if (n > 0) return n;
  }

  std::vector<epoll_event> ready(static_cast<size_t>(nevents));
  // The lock is not held during the wait, so other threads can change filters meanwhile. That is
  // why each descriptor is looked up again afterwards and may be gone.
  int r = epoll_wait(q->epfd, ready.data(), nevents, TimeoutMs(timeout));
  if (r <= 0) return r;

  std::lock_guard<std::mutex> lock(q->mu);
  for (int i = 0; i < r; ++i) {
    int fd = ready[i].data.fd;
    auto it = q->regs.find(fd);
    if (it == q->regs.end()) continue;
    const Registration& reg = it->second;
    uint32_t got = ready[i].events;
    bool eof = got & (EPOLLERR | EPOLLHUP | EPOLLRDHUP);
    auto emit = [&](int16_t filter, const Filter& f, intptr_t data) {
      KEvent ev = MakeKEvent(fd, filter, eof ? kEvEof : 0, f.udata);
      ev.data = data;
      // One entry can yield a write and a read record, so `nevents` entries may not fit. With room
      // for one, the write is returned and the read waits in `pending`.
      if (n < nevents) {
        events[n++] = ev;
      } else {
        q->pending.push_back(ev);
      }
    };
    if (reg.write.present && reg.write.enabled && (got & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      emit(kEvFiltWrite, reg.write, 0);
    }
    if (reg.read.present && reg.read.enabled &&
        (got & (EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP))) {
      int avail = 0;
      // The readiness is still reported when the byte count cannot be had; `data` is then 0.
      if (ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
      emit(kEvFiltRead, reg.read, avail);
    }
  }
  return n;
}

}  // namespace plat
