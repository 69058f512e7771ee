// Preloaded into a GL test program: every condition broadcast made by one of
// the software rasteriser's threads ("llvmpipe-N") waits
// LUMEN_LATE_WAKE_US microseconds (default 1000) first. A rasteriser thread
// signals a scene's fence under the fence's lock (count, wake, unlock), so
// this holds the window between the count and the unlock open for as long
// as a busy machine might.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static int (*real_broadcast)(pthread_cond_t*);
static long delay_ns;

__attribute__((constructor)) static void Load(void) {
  real_broadcast = (int (*)(pthread_cond_t*))dlvsym(RTLD_NEXT, "pthread_cond_broadcast", "GLIBC_2.3.2");
  const char* text = getenv("LUMEN_LATE_WAKE_US");
  delay_ns = (text ? atol(text) : 1000) * 1000;
  static const char kLoaded[] = "late rasteriser wake: loaded\n";
  if (write(2, kLoaded, sizeof kLoaded - 1) < 0) return;
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  char name[17] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  if (delay_ns > 0 && strncmp(name, "llvmpipe", 8) == 0) {
    struct timespec wait = {delay_ns / 1000000000, delay_ns % 1000000000};
    while (nanosleep(&wait, &wait) != 0) {
    }
  }
  return real_broadcast(cond);
}
