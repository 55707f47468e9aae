#!/bin/sh
# The library asks the C library to run a teardown at the exit only while it loads (its static
# initialisation, on the loading thread; the optimised build folds it into _GLOBAL__sub_I_*), never at a
# first use later. A first use may come on any thread,
# and the C library registers a teardown under a lock that a fork does not give back in the child: a child
# forked meanwhile would wait for ever in its exit. Fails naming every other function that registers one.
#   exit_handlers.sh OBJDUMP LIBRARY
set -eu
found=$("$1" -d -C --no-show-raw-insn "$2" |
  awk '/^[0-9a-f]+ <.*>:$/ { name = $0 }
       /(call|jmp)[^<]*<(__cxa_atexit|atexit)@plt>/ && name !~ /<(_GLOBAL__sub_I_|__static_initialization_and_destruction_0)/ { print name }' | sort -u)
if [ -n "$found" ]; then
  echo "functions that register a teardown with the C library after the load:"
  echo "$found"
  exit 1
fi
