/* The CPU time, in nanoseconds, that the processes named on the command line have used so far, summed:
 * the threads that have ended included, which a sum over /proc/PID/task/* misses. A process that is
 * gone counts 0. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

int main(int argc, char** argv) {
  unsigned long long total = 0;
  for (int i = 1; i < argc; ++i) {
    clockid_t clock;
    struct timespec ts;
    if (clock_getcpuclockid((pid_t)atol(argv[i]), &clock) != 0) continue;
    if (clock_gettime(clock, &ts) != 0) continue;
    total += (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
  }
  printf("%llu\n", total);
  return 0;
}
