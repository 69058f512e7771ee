/*
 * Turns inotify events for one directory into handler calls on a dedicated thread. The thread
 * sleeps in poll on two descriptors, the inotify one and an eventfd that Stop() writes to wake it.
 * Watcher and thread share the state, so the descriptors stay open until both have let go, even
 * when the handler itself stops or destroys the watcher.
 */
#include "platform/fs/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/thread/thread.h"

namespace plat {

struct DirectoryWatcher::State {
  int inotify_fd = -1;
  int stop_fd = -1;
  Handler handler;
  std::string thread_name;
  std::atomic<bool> stopped{false};
  std::mutex handler_lock;  // held while the handler runs
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};

  ~State() {
    if (inotify_fd >= 0) close(inotify_fd);
    if (stop_fd >= 0) close(stop_fd);
  }
};

namespace {

void Run(std::shared_ptr<DirectoryWatcher::State> s) {
  // Set before the first handler call, so that IsWatcherThread() is right inside the handler.
  s->thread_id = std::this_thread::get_id();
  SetCurrentThreadName(s->thread_name);
  // Aligned because the event records are read in place through a cast.
  alignas(struct inotify_event) char buffer[16384];
  while (!s->stopped.load()) {
    struct pollfd fds[2] = {{s->inotify_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop wins over events that are ready at the same time; those are dropped.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t len = read(s->inotify_fd, buffer, sizeof(buffer));
    if (len <= 0) continue;
    for (ssize_t at = 0; at < len;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // Records vary in length: `len` covers the name with its padding. Advancing first keeps the
      // `continue` below from reading the same record again.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::string name(event->name);
      std::lock_guard<std::mutex> l(s->handler_lock);
      // One read can bring several names; a stop during the first call keeps the second from
      // starting.
      if (s->stopped.load()) return;
      s->handler(name);
    }
  }
}

}  // namespace

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::Create(const std::string& directory,
                                                           const std::string& thread_name,
                                                           Handler handler) {
  auto state = std::make_shared<State>();
  state->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On each early return the state's destructor closes whichever descriptors were opened.
  if (state->inotify_fd < 0 || state->stop_fd < 0) return nullptr;
  if (inotify_add_watch(state->inotify_fd, directory.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  state->handler = std::move(handler);
  state->thread_name = thread_name;
  state->thread = std::thread(Run, state);
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(state));
}

bool DirectoryWatcher::IsWatcherThread() const {
  return std::this_thread::get_id() == state_->thread_id.load();
}

void DirectoryWatcher::Stop() {
  // Not joinable after an earlier Stop(), which makes the destructor's call harmless.
  if (!state_->thread.joinable()) return;
  state_->stopped = true;
  const uint64_t one = 1;
  (void)!write(state_->stop_fd, &one, sizeof(one));
  // A thread cannot join itself; detached, it leaves its loop once the handler returns.
  if (IsWatcherThread()) {
    state_->thread.detach();
    return;
  }
  // A handler in flight finishes before the join returns.
  state_->thread.join();
}

DirectoryWatcher::~DirectoryWatcher() { Stop(); }

}  // namespace plat
