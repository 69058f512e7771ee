/*
 * Keeps a full name, a kernel id and a small number for each thread. SetCurrentThreadName writes
 * the name to three places: the kernel, cut short, a thread-local entry, and a process-wide table
 * behind a mutex. CurrentThreadName reads the thread-local entry without a lock, ThreadNameOf
 * reads the table, and the entry's destructor takes the row out of the table as the thread ends.
 */
#include "platform/thread/thread.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace plat {
namespace {

constexpr size_t kKernelNameMax = 15;

struct NameTable {
  std::mutex mu;
  std::unordered_map<pid_t, std::string> names;
};

NameTable& Table() {
  static auto* table = new NameTable;  // never destroyed: threads may exit after main
  return *table;
}

// Removes the thread's entry when the thread exits.
struct ThreadEntry {
  // Stays 0 until the thread is named, so an unnamed thread has nothing to erase.
  pid_t tid = 0;
  std::string name;
  ~ThreadEntry() {
    if (tid == 0) return;
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    t.names.erase(tid);
  }
};

thread_local ThreadEntry tls_entry;

std::atomic<ThreadStartHook> g_start_hook{nullptr};

}  // namespace

pid_t CurrentThreadId() {
  static thread_local pid_t tid = gettid();
  return tid;
}

void SetCurrentThreadName(const std::string& name) {
  std::string kernel = name.substr(0, kKernelNameMax);
  pthread_setname_np(pthread_self(), kernel.c_str());
  tls_entry.tid = CurrentThreadId();
  tls_entry.name = name;
  {
    auto& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    t.names[tls_entry.tid] = name;
  }
  // Runs after the table lock is released, so a hook can itself look up names.
  if (ThreadStartHook hook = g_start_hook.load(std::memory_order_acquire)) hook();
}

void SetThreadStartHook(ThreadStartHook hook) {
  g_start_hook.store(hook, std::memory_order_release);
}

std::string CurrentThreadName() {
  if (tls_entry.tid != 0) return tls_entry.name;
  char buf[32] = {};
  prctl(PR_GET_NAME, buf, 0, 0, 0);
  return buf;
}

std::string ThreadNameOf(pid_t tid) {
  auto& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.names.find(tid);
  return it == t.names.end() ? std::string() : it->second;
}

namespace {
std::atomic<bool (*)()> g_is_main_thread{nullptr};
// Starts at 2 because 1 is kept for the main queue's thread.
std::atomic<long> g_next_thread_number{2};
}  // namespace

long ThreadNumber() {
  bool (*is_main)() = g_is_main_thread.load(std::memory_order_acquire);
  if (is_main && is_main()) return 1;
  // 0 means no number was taken yet. The main-thread test comes first, so a thread that passes it
  // uses up no number.
  static thread_local long number = 0;
  if (number == 0) number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void SetMainThreadTest(bool (*is_main_thread)()) {
  g_is_main_thread.store(is_main_thread, std::memory_order_release);
}

}  // namespace plat
