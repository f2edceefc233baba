// Load and unload hooks of the shared library: the log is configured before any other code of the module
// runs, and closed after everything else is gone. They log one line each and never fail the load.
#include "log/mylog.h"

namespace {

bool tvlog_started = false;

// Priority 101 is the first one open to programs: runs before the other constructors of the library, and
// its destructor after theirs (and after the C++ static destructors, which run at exit before it).
__attribute__((constructor(101))) void tvlib_attach() {
  const char* exe = tvlog_exe_name();
  if (!tvlog_started) {
    tvlog_started = true;
    tvlog_init();
  }
  TVLOG_UNTAGGED(TVLOG_DEBUG2, "exe name=%s\n", exe);
}

__attribute__((destructor(101))) void tvlib_detach() {
  tvlog_exe_name();
  TVLOG_UNTAGGED(TVLOG_DEBUG2, "DETACHING %s\n", "torvane2.pyd");
  tvlog_shutdown();
}

}  // namespace
