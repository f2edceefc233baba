/*
 * Turns the work marks into callgrind requests when valgrind's header is found, and into empty
 * functions otherwise.
 */
#include "marks.h"

#ifdef __has_include
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define COUNTING 1
#endif
#endif

void work_begins(void) {
#ifdef COUNTING
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_TOGGLE_COLLECT;
#endif
}

void work_ends(void) {
#ifdef COUNTING
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_STOP_INSTRUMENTATION;
#endif
}
