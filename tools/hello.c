/* Prints the library's version and its result snapshot. */
#include <stdio.h>

#include "velkor.h"

int main(void) {
  printf("velkor %s\n%s\n", velkor_version(), velkor_result_json());
  velkor_cleanup();
  return 0;
}
