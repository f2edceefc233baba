/* Marks around the measured work, for bench.py's instruction count mode: under callgrind started with
 * instrumentation and collection off, a program counts only the instructions it runs between work_begins() and
 * work_ends(). The floor links marks.c in; a driver's child loads it as a shared library (ctypes), so every
 * program counts the same span the same way. Built without valgrind's headers, or run outside callgrind, the marks
 * do nothing. */
#pragma once

void work_begins(void);
void work_ends(void);
