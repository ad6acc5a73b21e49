// The CPU cost of waking up, and nothing else: N threads each wait on a timed condition (as the agent's
// tasks do between heartbeats and polls) with a period of P ms, for S seconds; prints the process's CPU
// as a percentage of one core and the CPU per wake-up. It is the floor under any idle program that has
// to wake that often on this machine.
//
//   cc -O2 -pthread -o wake_cost bench/wake_cost.c && ./wake_cost 7 1000 20
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static long period_ms;

static void* wake_periodically(void* unused) {
  (void)unused;
  for (;;) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += period_ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    pthread_mutex_lock(&mu);
    pthread_cond_timedwait(&cv, &mu, &t);
    pthread_mutex_unlock(&mu);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: wake_cost THREADS PERIOD_MS SECONDS\n");
    return 2;
  }
  const int threads = atoi(argv[1]);
  period_ms = atol(argv[2]);
  const int seconds = atoi(argv[3]);
  if (threads < 1 || period_ms < 1 || seconds < 1) {
    fprintf(stderr, "wake_cost: every argument must be a positive number\n");
    return 2;
  }
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, wake_periodically, NULL) != 0) return 1;
  }
  struct timespec c0, c1, pause = {seconds, 0};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  nanosleep(&pause, NULL);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double ns = (c1.tv_sec - c0.tv_sec) * 1e9 + (c1.tv_nsec - c0.tv_nsec);
  const double wakes = (double)threads * seconds * 1000.0 / period_ms;
  printf("%d threads every %ld ms: %.1f wake-ups/s, CPU %.4f %% of one core, %.1f us per wake-up\n", threads,
         period_ms, wakes / seconds, ns / (seconds * 1e7), ns / wakes / 1000);
  return 0;
}
