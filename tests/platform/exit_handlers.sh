#!/bin/sh
# Every teardown of the library goes on its own unload list, and the list's is the one teardown it asks
# the C library to run at the exit, registered while the library loads. The C library registers a
# teardown under a lock that a fork does not give back in the child: a teardown registered at a first use,
# which may come on any thread, could leave a child forked meanwhile waiting for ever in its exit. And
# one list keeps every teardown in the order its object was made, the last made first. Fails naming
# every other place in the library that registers one (the library is built with line tables).
#   exit_handlers.sh OBJDUMP LIBRARY
set -eu
sites=$("$1" -d -l --no-show-raw-insn "$2" |
  awk '/^\/.*:[0-9]+/ { place = $1 }
       /(call|jmp)[^<]*<(__cxa_atexit|atexit)@plt>/ { print place }' | sort -u)
others=$(printf '%s\n' "$sites" | grep -v '/platform/process_owned\.cpp:' || true)
if [ -n "$others" ]; then
  echo "places that register a teardown with the C library instead of joining the unload list:"
  echo "$others"
  exit 1
fi
if [ -z "$sites" ]; then
  echo "the unload list's own registration was not found: the check reads nothing"
  exit 1
fi
