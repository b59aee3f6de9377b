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
  char composed[32];
  snprintf(composed, sizeof composed, "%d.%d.%d", VELKOR_VERSION_MAJOR, VELKOR_VERSION_MINOR,
           VELKOR_VERSION_PATCH);
  check(strcmp(VELKOR_VERSION_STRING, composed) == 0, "the version macros agree");
  check(strcmp(velkor_version(), VELKOR_VERSION_STRING) == 0, "the library is the header's");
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
