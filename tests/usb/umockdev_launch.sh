#!/bin/sh
# Starts a test program under umockdev's preload library, which redirects
# /dev and /sys to the testbed the program builds. The library must be in
# place before the program starts, so it cannot load it itself. Sanitizer
# builds tolerate the preload coming ahead of their runtime.
LD_PRELOAD="libumockdev-preload.so.0${LD_PRELOAD:+:$LD_PRELOAD}"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export LD_PRELOAD ASAN_OPTIONS
exec "$@"
