#pragma once
// Thread identity: kernel thread ids and names longer than the kernel's 15 bytes.
#include <sys/types.h>

#include <string>

namespace plat {

// The kernel thread id (gettid).
pid_t CurrentThreadId();

// Names the calling thread. The kernel gets the first 15 bytes; the full name
// is kept for CurrentThreadName() and ThreadNameOf() until the thread exits.
void SetCurrentThreadName(const std::string& name);

// A function run by SetCurrentThreadName on the naming thread, after the
// name is set (null: none). Most threads the project starts name themselves
// first thing, so this reaches them at their start.
using ThreadStartHook = void (*)();
void SetThreadStartHook(ThreadStartHook hook);

// Full name of the calling thread; the kernel's name when it was never set here.
std::string CurrentThreadName();

// Full name of thread `tid` of this process; empty when unknown.
std::string ThreadNameOf(pid_t tid);

// A small number for the calling thread: 1 for the thread that serves the
// main queue, and 2, 3, ... for other threads in the order they first ask.
long ThreadNumber();

// Tells ThreadNumber() which thread serves the main queue; the dispatch
// module installs it. Null: no thread counts as the main one.
void SetMainThreadTest(bool (*is_main_thread)());

}  // namespace plat
