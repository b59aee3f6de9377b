#!/bin/sh
# The shared library exports the velkor_ functions and nothing else, and
# carries the SONAME hosts link against (the second argument, from the
# project's version).
set -eu
lib=$1 expected_soname=$2
defined=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$defined" ] || { echo "no exported symbols in $lib"; exit 1; }
strays=$(printf '%s\n' "$defined" | grep -v '^velkor_' || true)
if [ -n "$strays" ]; then
  echo "symbols exported besides velkor_*:"; printf '%s\n' "$strays"; exit 1
fi
for f in velkor_init velkor_cleanup velkor_version velkor_set_tick velkor_cancel \
         velkor_start_server velkor_stop_server velkor_ping velkor_download \
         velkor_upload velkor_run_all velkor_internet_run \
         velkor_last_error velkor_result_json velkor_last_error_code velkor_error_name \
         velkor_options_init velkor_measure velkor_measure_json velkor_check_internet \
         velkor_check_lan; do
  printf '%s\n' "$defined" | grep -qx "$f" || { echo "missing export: $f"; exit 1; }
done
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "$expected_soname" ] || { echo "SONAME is '$soname', not '$expected_soname'"; exit 1; }
echo "exports: $(printf '%s\n' "$defined" | wc -l) velkor_ functions, SONAME $soname"
