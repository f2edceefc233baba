// The log facility: configuration read once from sys_service.conf at library load, the writer shared by
// tvlog and tvprintf, and the exported entry points. One lock is held from opening a fallback file to
// flushing the line, so lines never interleave; no function here changes errno or raises.
#include "log/mylog.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

int tvlog_level = 15;

namespace {

int tvlog_enabled = 0;
FILE* tvlog_stream = nullptr;      // where lines go: the configured file or a fallback file
FILE* tvlog_configured = nullptr;  // the configured file; the only stream tvlog_shutdown closes
// Statically initialised and never destroyed, so that a writer racing the unload never meets a dead lock.
pthread_mutex_t tvlog_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kPathSize = 1024;
constexpr size_t kMaxLevelName = 15;
constexpr size_t kMaxExeName = 255;

// Keeps errno as the caller left it, whatever the scope does.
class ErrnoGuard {
  int saved_ = errno;

 public:
  ErrnoGuard() = default;
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;
  ~ErrnoGuard() { errno = saved_; }
};

struct LevelEntry {
  int number;
  const char* config_name;
  const char* printed_name;
};

const LevelEntry kLevels[] = {
    {10, "debug5", "DEBUG5"}, {11, "debug4", "DEBUG4"},   {12, "debug3", "DEBUG3"},       {13, "debug2", "DEBUG2"},
    {14, "debug1", "DEBUG1"}, {15, "log", "LOG"},         {16, "commerror", "COMMERROR"}, {17, "info", "INFO"},
    {18, "notice", "NOTICE"}, {19, "warning", "WARNING"}, {20, "error", "ERROR"},         {21, "fatal", "FATAL"},
    {22, "panic", "PANIC"},
};

// ASCII-only comparison without regard to case, whatever the process's locale.
bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    if (x != *b) return false;
  }
  return *a == *b;
}

// Copies the pieces into out; false (and nothing usable) when they do not fit, so that a long path is never
// silently cut into another one.
bool join_path(char* out, size_t size, const char* a, const char* b, const char* c) {
  int n = snprintf(out, size, "%s%s%s", a, b, c);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Where sys_service.conf is: $QUILLORA_CONFDIR when set and not empty, else <cwd>/QuilloraES.
bool config_path(char* out) {
  const char* dir = getenv("QUILLORA_CONFDIR");
  if (dir && *dir) {
    size_t len = strlen(dir);
    bool has_sep = dir[len - 1] == '/' || dir[len - 1] == '\\';
    return join_path(out, kPathSize, dir, has_sep ? "" : "/", "sys_service.conf");
  }
  char cwd[kPathSize];
  if (!getcwd(cwd, sizeof cwd)) return false;
  int n = snprintf(out, kPathSize, "%s/%s/%s", cwd, "QuilloraES", "sys_service.conf");
  return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

// The value of the first line that begins exactly with "key=", without its line end; false when the file
// cannot be read or no line matches. Lines of any length are read whole, so the tail of a long line is
// never taken for a line of its own.
bool read_key(const char* path, const char* key, std::string* value) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  size_t key_len = strlen(key);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  bool found = false;
  while ((len = getline(&line, &cap, f)) >= 0) {
    if (static_cast<size_t>(len) <= key_len || strncmp(line, key, key_len) != 0 || line[key_len] != '=') continue;
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    try {
      value->assign(line + key_len + 1);
      found = true;
    } catch (...) {
    }
    break;
  }
  free(line);
  fclose(f);
  return found;
}

// Opens path (the configured log file or a fallback file) for appending, creating it private to the user;
// refuses a symbolic link in last position and anything that is not a regular file of the current user, so
// that a file planted in a shared directory cannot capture the log. Sets errno on failure.
FILE* open_fallback(const char* path) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the process; regular files ignore it.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

// "<dir>/tvlog_<exe>_<pid>.log"; false when dir is missing or the path does not fit.
bool fallback_path(char* out, const char* dir) {
  if (!dir || !*dir) return false;
  const char* exe = tvlog_exe_name();
  size_t len = strlen(dir);
  int n = snprintf(out, kPathSize, "%s%stvlog_%s%s%ld.log", dir, dir[len - 1] == '/' ? "" : "/", exe, *exe ? "_" : "",
                   static_cast<long>(getpid()));
  return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

// With the lock held: opens the fallback file in the temporary directory, else in $HOME after noting there
// why the first one failed.
void open_fallback_stream() {
  const char* tmp = getenv("TMPDIR");
  char first[kPathSize];
  if (!fallback_path(first, tmp && *tmp ? tmp : "/tmp")) {
    errno = ENAMETOOLONG;
    first[0] = '\0';
  } else if ((tvlog_stream = open_fallback(first)) != nullptr) {
    return;
  }
  int err = errno;
  char second[kPathSize];
  if (fallback_path(second, getenv("HOME")) && (tvlog_stream = open_fallback(second)) != nullptr) {
    fprintf(tvlog_stream, "%s open error %d\n", first, err);
    return;
  }
  tvlog_enabled = 0;
}

int tvlog_write(const char* fmt, va_list ap) {
  ErrnoGuard keep_errno;
  pthread_mutex_lock(&tvlog_lock);
  if (!tvlog_stream) open_fallback_stream();
  if (tvlog_stream) {
    vfprintf(tvlog_stream, fmt, ap);
    fflush(tvlog_stream);
  }
  pthread_mutex_unlock(&tvlog_lock);
  return 1;
}

// A child forked while another thread writes would otherwise inherit the lock held forever.
void lock_for_fork() { pthread_mutex_lock(&tvlog_lock); }
void unlock_after_fork() { pthread_mutex_unlock(&tvlog_lock); }

}  // namespace

extern "C" TVLOG_EXPORT int tvlog(const char* fmt, ...) {
  if (!tvlog_enabled) return 0;
  va_list ap;
  va_start(ap, fmt);
  tvlog_write(fmt, ap);
  va_end(ap);
  return 1;
}

extern "C" TVLOG_EXPORT int tvprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tvlog_write(fmt, ap);
  va_end(ap);
  return 1;
}

extern "C" TVLOG_EXPORT int GetTORVANE2ThreadId(void) { return static_cast<int>(gettid()); }

void tvlog_init(void) {
  ErrnoGuard keep_errno;
  tzset();
  pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
  char path[kPathSize];
  if (!config_path(path)) return;
  std::string log_path;
  if (!read_key(path, "TORVANE2Log", &log_path) || log_path.empty()) return;
  // The log may record statements with their values: it is opened as privately as the fallback files.
  FILE* f = open_fallback(log_path.c_str());
  if (!f) {
    printf("Create the TORVANE2 Log file '%s' failed.\n", log_path.c_str());
    fflush(stdout);
    return;
  }
  std::string level;
  int number = read_key(path, "TORVANE2LogLevel", &level) ? tvlog_level_from_name(level.c_str()) : 15;
  pthread_mutex_lock(&tvlog_lock);
  tvlog_configured = f;
  tvlog_stream = f;
  tvlog_enabled = 1;
  tvlog_level = number;
  pthread_mutex_unlock(&tvlog_lock);
}

void tvlog_shutdown(void) {
  ErrnoGuard keep_errno;
  pthread_mutex_lock(&tvlog_lock);
  tvlog_enabled = 0;
  tvlog_stream = nullptr;
  if (tvlog_configured) {
    fclose(tvlog_configured);
    tvlog_configured = nullptr;
  }
  pthread_mutex_unlock(&tvlog_lock);
}

void tvlog_timestamp(char* buf) {
  ErrnoGuard keep_errno;
  struct timespec now;
  struct tm local;
  clock_gettime(CLOCK_REALTIME, &now);
  if (!localtime_r(&now.tv_sec, &local) || strftime(buf, 20, "%Y-%m-%d %H:%M:%S", &local) != 19) {
    strcpy(buf, "0000-00-00 00:00:00");
  }
  snprintf(buf + 19, 6, ".%03u0", static_cast<unsigned>(now.tv_nsec / 1000000));
}

const char* tvlog_source_name(const char* path) {
  static std::mutex names_lock;
  static std::set<std::string> names;  // one copy per distinct name, kept for the process's life
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = strrchr(base, '.');
  size_t len = dot && dot != base ? static_cast<size_t>(dot - base) : strlen(base);
  try {
    std::lock_guard<std::mutex> hold(names_lock);
    return names.emplace(base, len).first->c_str();
  } catch (...) {
    return base;
  }
}

const char* tvlog_exe_name(void) {
  static char name[kMaxExeName + 1];
  static const bool computed = [] {
    ErrnoGuard keep_errno;
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return true;
    exe[len] = '\0';
    const char* base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    size_t n = 0;
    while (n < kMaxExeName && base[n] &&
           ((base[n] >= 'A' && base[n] <= 'Z') || (base[n] >= 'a' && base[n] <= 'z') ||
            (base[n] >= '0' && base[n] <= '9') || base[n] == '-' || base[n] == '_'))
      ++n;
    memcpy(name, base, n);
    name[n] = '\0';
    return true;
  }();
  (void)computed;
  return name;
}

int tvlog_level_from_name(const char* name) {
  if (!name || !*name || strlen(name) > kMaxLevelName) return 15;
  for (const LevelEntry& e : kLevels)
    if (same_name(name, e.config_name)) return e.number;
  return 15;
}

const char* tvlog_level_name(int level) {
  switch (level) {
    case 0: return "DEBUG1";
    case 1: return "DEBUG3";
    case 2: return "DEBUG5";
  }
  for (const LevelEntry& e : kLevels)
    if (e.number == level) return e.printed_name;
  return "UNKOWN";
}
