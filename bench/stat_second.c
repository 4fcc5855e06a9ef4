// stat_second: the floor of an idle refresh. It does what an idle refresh must do at least (one
// look at the chat file a second, one stat) and nothing else, so that the CPU time and the
// wake-ups of a program idle in a room can be set beside it, measured the same way in the same
// run (bench/idle_tick.py).
//
//   stat_second FILE
//
// It runs until it is killed, waking on whole seconds of the monotonic clock.
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: stat_second FILE\n");
    return 2;
  }
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) perror(argv[1]);
  }
}
