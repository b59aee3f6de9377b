/* The public header is plain C; a C host links the shared library and
 * walks through the frame. */
#include <stdio.h>
#include <string.h>

#include "velkor.h"

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

static void tick(const char *phase, int percent, double value) {
  (void)phase;
  (void)percent;
  (void)value;
}

int main(void) {
  velkor_tick_cb cb = tick;
  check(strcmp(velkor_version(), "2.0.0") == 0, "version");
  check(velkor_init() == 0, "init returns 0");
  check(strcmp(velkor_last_error(), "") == 0, "no error after init");
  check(strncmp(velkor_result_json(), "{\"ping_ms\":0.0,", 15) == 0, "snapshot");
  velkor_set_tick(cb);
  velkor_set_tick(NULL);
  velkor_cancel();
  velkor_cleanup();
  printf("%d failures\n", failures);
  return failures != 0;
}
