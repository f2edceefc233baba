// Placeholder of the diagnostic log (replaced by the log facility).
#include "log/mylog.h"

#include <cstdio>
#include <unistd.h>
#include <sys/syscall.h>

int tvlog_level = 15;

extern "C" int tvlog(const char*, ...) { return 0; }
extern "C" int tvprintf(const char*, ...) { return 1; }
extern "C" int GetTORVANE2ThreadId(void) { return static_cast<int>(syscall(SYS_gettid)); }
void tvlog_init(void) {}
void tvlog_shutdown(void) {}
void tvlog_timestamp(char* buf) { buf[0] = '\0'; }
const char* tvlog_source_name(const char* path) { return path; }
const char* tvlog_exe_name(void) { return ""; }
int tvlog_level_from_name(const char*) { return 15; }
const char* tvlog_level_name(int) { return "LOG"; }
