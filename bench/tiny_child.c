// The child every supervisor runs in bench/supervise_compare.sh: it does nothing, cheaply.
//
// On start it writes its start time (CLOCK_REALTIME, microseconds) to $BENCH_STAMPS/<pid>, so the script
// can tell when a replacement is running, and exits at once with status 1 while $BENCH_STAMPS/crash
// exists (the crash loop). Otherwise:
//   - by default: sleeps until a signal ends it (SIGTERM, the default disposition);
//   - with $BENCH_MODULE set (the agent's environment, which its modules inherit): speaks the module
//     pipe protocol: answers every line it reads with a heartbeat and exits when its input ends (the
//     agent's request to stop).
// With "--pidfile FILE" it also writes its pid there (for supervisors that watch a pid file).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// A heartbeat: the protocol prefix and the base64 of
// {"Registration":null,"Config":null,"Settings":null,"Heartbeat":true}.
static const char kHeartbeat[] =
    "[[_IPC_]] | "
    "eyJSZWdpc3RyYXRpb24iOm51bGwsIkNvbmZpZyI6bnVsbCwiU2V0dGluZ3MiOm51bGwsIkhlYXJ0YmVhdCI6dHJ1ZX0=\n";

static void writeFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char text[64];
  const char* stamps = getenv("BENCH_STAMPS");
  if (stamps != NULL) {
    char path[4096];
    snprintf(text, sizeof text, "%lld\n", (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
    snprintf(path, sizeof path, "%s/%d", stamps, (int)getpid());
    writeFile(path, text);
    snprintf(path, sizeof path, "%s/crash", stamps);
    if (access(path, F_OK) == 0) return 1;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--pidfile") == 0) {
      snprintf(text, sizeof text, "%d\n", (int)getpid());
      writeFile(argv[i + 1], text);
    }
  }
  if (getenv("BENCH_MODULE") == NULL) {
    for (;;) pause();
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' && write(1, kHeartbeat, sizeof kHeartbeat - 1) < 0) return 0;
    }
  }
}
