// The diagnostic log: a process-wide level read once at library load, and the TVLOG macro through
// which all of the engine's own code logs. A call above the configured level costs one integer
// comparison and evaluates none of its message arguments; a written line is whole and flushed.
#pragma once

#include <cstddef>

#define TVLOG_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Exported entry points, callable by other native code in the process. None of them changes errno.
// tvlog writes only while the configured log is open (returns 1 then, else 0); tvprintf always writes,
// to a fallback file when no log is configured, and returns 1.
TVLOG_EXPORT int tvlog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
TVLOG_EXPORT int tvprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
TVLOG_EXPORT int GetTORVANE2ThreadId(void);

#ifdef __cplusplus
}
#endif

// Written only while the library is being loaded, read without a lock afterwards (exported so that a
// debugger or a test can read the configured level).
extern int tvlog_level;

// Level thresholds used by the engine's log calls; a line prints the name of its threshold's level.
enum { TVLOG_DEBUG5 = 10, TVLOG_DEBUG3 = 12, TVLOG_DEBUG2 = 13 };

void tvlog_init(void);
void tvlog_shutdown(void);
// Fills buf (at least 25 bytes) with the local time as "YYYY-MM-DD HH:MM:SS.mmm0".
void tvlog_timestamp(char* buf);
// Base name of a source path without directory and extension. The text stays valid for the life of the
// process; the macro below does the same work at compile time instead.
const char* tvlog_source_name(const char* path);
const char* tvlog_exe_name(void);
int tvlog_level_from_name(const char* name);
const char* tvlog_level_name(int level);

// Compile-time base name of a source path: the text after the last "/", without its extension
// ("src/log/libinit.cpp" gives "libinit").
template <std::size_t N>
struct TvlogSourceName {
  char text[N];
};

template <std::size_t N>
constexpr TvlogSourceName<N> tvlog_base_name(const char (&path)[N]) {
  TvlogSourceName<N> out{};
  std::size_t start = 0, end = 0;
  while (end < N && path[end] != '\0') ++end;
  for (std::size_t i = 0; i < end; ++i)
    if (path[i] == '/') start = i + 1;
  for (std::size_t i = end; i > start + 1; --i)
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  for (std::size_t i = start; i < end; ++i) out.text[i - start] = path[i];
  return out;
}

// One line: " [timestamp][thread]#LEVEL#:  basename[function]line: " then `head` and the message. The level
// is the threshold's and the function the one the call is in, so that neither can name another.
#define TVLOG_EMIT_(threshold, head, fmt, ...)                                                          \
  do {                                                                                                  \
    if (__builtin_expect(tvlog_level <= (threshold), 0)) {                                              \
      static constexpr auto tvlog_src_ = tvlog_base_name(__FILE__);                                     \
      char tvlog_ts_[32];                                                                               \
      tvlog_timestamp(tvlog_ts_);                                                                       \
      tvlog(" [%s][%lu]#%s#:%10.30s[%s]%d: " head fmt, tvlog_ts_, (unsigned long)GetTORVANE2ThreadId(), \
            tvlog_level_name(threshold), tvlog_src_.text, __func__, __LINE__, ##__VA_ARGS__);           \
    }                                                                                                   \
  } while (0)

// The engine's log call: the tag ("INFO" or "ERROR") is printed in brackets before the message.
#define TVLOG(threshold, tag, fmt, ...) TVLOG_EMIT_(threshold, "[%s] ", fmt, tag, ##__VA_ARGS__)

// The same line without a tag field (the load and unload lines).
#define TVLOG_UNTAGGED(threshold, fmt, ...) TVLOG_EMIT_(threshold, "", fmt, ##__VA_ARGS__)
