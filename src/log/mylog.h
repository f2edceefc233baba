// The diagnostic log: a process-wide level read once at library load, and the TVLOG macro through
// which all of the engine's own code logs. A call above the configured level costs one integer
// comparison and evaluates none of its message arguments.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Exported entry points, callable by other native code in the process.
int tvlog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int tvprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int GetTORVANE2ThreadId(void);

#ifdef __cplusplus
}
#endif

extern int tvlog_level;

// Level thresholds used by the engine's log calls; the printed level name is a literal of each call.
enum { TVLOG_DEBUG5 = 10, TVLOG_DEBUG3 = 12, TVLOG_DEBUG2 = 13 };

void tvlog_init(void);
void tvlog_shutdown(void);
// Fills buf (at least 25 bytes) with the local time as "YYYY-MM-DD HH:MM:SS.mmm0".
void tvlog_timestamp(char* buf);
// Base name of a source path without directory and extension, in a static per-call-site-safe form.
const char* tvlog_source_name(const char* path);
const char* tvlog_exe_name(void);
int tvlog_level_from_name(const char* name);
const char* tvlog_level_name(int level);

#define TVLOG(threshold, levelname, func, tag, fmt, ...)                                            \
  do {                                                                                             \
    if (tvlog_level <= (threshold)) {                                                              \
      char tvlog_ts_[32];                                                                          \
      tvlog_timestamp(tvlog_ts_);                                                                  \
      tvlog(" [%s][%lu]#%s#:%10.30s[%s]%d: [%s] " fmt, tvlog_ts_,                                  \
            (unsigned long)GetTORVANE2ThreadId(), levelname, tvlog_source_name(__FILE__), func,    \
            __LINE__, tag, ##__VA_ARGS__);                                                         \
    }                                                                                              \
  } while (0)
