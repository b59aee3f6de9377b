/* A host of libvelkor in C: one measurement, its progress, its verdict.
 *
 *   measure http://speedtest.example:8080      the internet test
 *   measure 192.0.2.10 5203                    the LAN test, with probes
 *
 * Prints the progress on stderr and the result's JSON on stdout; exits 0
 * for a complete run, else 1 with the library's code name and text.
 * Build: cc measure.c $(pkg-config --cflags --libs velkor) -o measure */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velkor.h>

struct progress {
  const char *last_phase;
  int events;
};

/* Runs on the measurement's thread; user is ours, no global needed. */
static void on_progress(const char *phase, int percent, double value, void *user) {
  struct progress *p = user;
  p->events++;
  if (p->last_phase == NULL || strcmp(p->last_phase, phase) != 0) {
    fprintf(stderr, "%s...\n", phase);
    p->last_phase = phase; /* a static string: it lives as long as the library */
  }
  if (percent == 100) fprintf(stderr, "  %s %.2f\n", phase, value);
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s BASE_URL | HOST PORT\n", argv[0]);
    return 2;
  }
  velkor_options options;
  velkor_options_init(&options);
  if (argc == 2) {
    options.url = argv[1];
  } else {
    options.host = argv[1];
    options.port = atoi(argv[2]);
    options.duration_ms = 1000;
  }
  struct progress seen = {NULL, 0};
  int rc = velkor_measure(&options, on_progress, &seen);
  printf("%s\n", velkor_measure_json());
  if (rc != 0) {
    int code = velkor_last_error_code();
    fprintf(stderr, "refused: %s (%d): %s\n", velkor_error_name(code), code, velkor_last_error());
  }
  fprintf(stderr, "%d progress events\n", seen.events);
  velkor_cleanup();
  return rc == 0 ? 0 : 1;
}
