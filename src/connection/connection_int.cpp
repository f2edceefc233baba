// Internal connection operations: set-up and the connection sequence, the session set-up run
// after connecting (and by reset), closing, password masking of connection strings, and the
// server notice queue fed by the libzrt callback.
#include <cstdlib>
#include <cstring>

#include "connection/connection.h"
#include "engine/engine.h"
#include "log/mylog.h"
#include "module/functions.h"
#include "module/module.h"

void conn_lock_with_gil(connectionObject* conn) noexcept {
  GilRelease nogil;
  pthread_mutex_lock(&conn->lock);
}

char* mask_dsn_password(const char* dsn) noexcept {
  if (!dsn) {
    tv_raise(InternalError, "unexpected null string");
    return nullptr;
  }
  ZrtOptionsRef options(ZRTconninfoParse(dsn, nullptr));
  if (!options) {
    tv_raise(InternalError, "the connection string is not valid");
    return nullptr;
  }
  PyRef dict = PyRef::steal(options_to_dict(options.get(), true));
  if (!dict) return nullptr;
  PyObject* password = PyDict_GetItemString(dict.get(), "password");
  if (!password) return tv_strdup(dsn);
  PyRef masked = PyRef::steal(PyUnicode_FromString("xxx"));
  if (!masked || PyDict_SetItemString(dict.get(), "password", masked.get()) < 0) return nullptr;
  PyRef built = PyRef::steal(build_dsn_via_package(Py_None, dict.get()));
  if (!built) return nullptr;
  PyRef bytes = PyRef::steal(as_bytes_or_raise(built.get()));
  if (!bytes) return nullptr;
  return tv_strdup(PyBytes_AS_STRING(bytes.get()));
}

int dsn_requests_replication(const char* dsn) noexcept {
  ZrtOptionsRef options(ZRTconninfoParse(dsn, nullptr));
  for (const ZRTconninfoOption* o = options.get(); o && o->keyword; ++o)
    if (strcmp(o->keyword, "replication") == 0 && o->val) return 1;
  return 0;
}

int conn_datestyle_is_iso(ZRTConnection* vxconn) noexcept {
  const char* ds = ZRTConnectionGetParameterValue(vxconn, "DateStyle");
  return ds && strncmp(ds, "ISO", 3) == 0;
}

void conn_read_database_mode(connectionObject* conn) noexcept {
  if (!conn->vxconn) return;
  ZrtResultRef res;
  {
    // The object is not shared yet; the interpreter lock is released only while the server answers.
    GilRelease nogil;
    res.reset(ZRTStatementExecute(conn->vxconn, "show database_mode"));
  }
  if (!res) return;
  const char* value = ZRTResultGetValue(res.get(), 0, 0);
  if (!value) {
    conn->database_mode = DATABASE_MODE_NONE;
    return;
  }
  static const struct {
    const char* text;
    int mode;
  } modes[] = {{"oracle", DATABASE_MODE_ORACLE},
               {"pg", DATABASE_MODE_PG},
               {"mysql", DATABASE_MODE_MYSQL},
               {"sqlserver", DATABASE_MODE_SQLSERVER}};
  conn->database_mode = DATABASE_MODE_OTHER;
  for (const auto& m : modes)
    if (strcmp(value, m.text) == 0) conn->database_mode = m.mode;
}

extern "C" void conn_notice_callback(void* arg, const char* message) {
  // Runs inside libzrt calls, possibly without the GIL: only queue the text.
  auto* conn = static_cast<connectionObject*>(arg);
  auto* notice = static_cast<connNotice*>(malloc(sizeof(connNotice)));
  if (!notice) return;
  notice->message = strdup(message);
  if (!notice->message) {
    free(notice);
    return;
  }
  notice->next = nullptr;
  if (conn->notice_tail)
    conn->notice_tail->next = notice;
  else
    conn->notice_queue = notice;
  conn->notice_tail = notice;
}

void conn_notice_clean(connectionObject* conn) noexcept {
  connNotice* n = conn->notice_queue;
  while (n) {
    connNotice* next = n->next;
    free(n->message);
    free(n);
    n = next;
  }
  conn->notice_queue = conn->notice_tail = nullptr;
}

void conn_notice_process(connectionObject* conn) noexcept {
  if (!conn->notice_queue) return;
  for (connNotice* n = conn->notice_queue; n; n = n->next) {
    PyRef msg = PyRef::steal(conn_chars_to_text(conn, n->message));
    if (!msg || !conn->notices || PyList_Check(conn->notices) == 0 ||
        PyList_Append(conn->notices, msg.get()) < 0) {
      PyErr_Clear();
      continue;
    }
  }
  conn_notice_clean(conn);
}

int zrt_make_non_blocking(connectionObject* conn) noexcept {
  if (ZRTConnectionSetNonBlocking(conn->vxconn, 1) != 0) {
    tv_raise(OperationalError, "ZRTConnectionSetNonBlocking() failed");
    return -1;
  }
  return 0;
}

int conn_session_setup(connectionObject* conn) noexcept {
  const char* scs = ZRTConnectionGetParameterValue(conn->vxconn, "standard_conforming_strings");
  conn->e_quote_needed = scs && strcmp(scs, "off") == 0;
  conn->server_version = ZRTConnectionGetServerVersion(conn->vxconn);
  conn->protocol_version = ZRTConnectionGetProtocolVersion(conn->vxconn);
  if (conn->protocol_version != 3) {
    tv_raise(InterfaceError, "only protocol 3 supported");
    return -1;
  }
  if (conn_fetch_client_encoding(conn, conn->vxconn) < 0) return -1;
  if (conn->cancel_handle) ZRTFreeCancelHandle(conn->cancel_handle);
  conn->cancel_handle = ZRTGetCancelHandle(conn->vxconn);
  if (!conn->cancel_handle) {
    tv_raise(OperationalError, "can't get cancellation key");
    return -1;
  }
  int rv = conn_run_locked(conn, [conn](PyThreadState** tstate) {
    if (!dsn_requests_replication(conn->dsn) && !conn_datestyle_is_iso(conn->vxconn) &&
        zrt_set_guc_locked(conn, "datestyle", "ISO", tstate) < 0)
      return -1;
    conn->autocommit = 0;
    conn->isolation_level = ISOLATION_LEVEL_DEFAULT;
    conn->readonly = SETTING_DEFAULT;
    conn->deferrable = SETTING_DEFAULT;
    return 0;
  });
  if (rv < 0) {
    zrt_complete_error(conn);
    return -1;
  }
  return 0;
}

namespace {

// Checks a freshly created or started handle; raises with the library's text when unusable.
int check_new_handle(connectionObject* conn, const char* creator) {
  if (!conn->vxconn) {
    tv_raise(OperationalError, "%s() failed", creator);
    return -1;
  }
  if (ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD) {
    PyErr_SetString(OperationalError, ZRTConnectionGetLastError(conn->vxconn));
    return -1;
  }
  ZRTConnectionSetNoticeProcessor(conn->vxconn, conn_notice_callback, conn);
  return 0;
}

int connect_sequence(connectionObject* conn, const char* dsn, long async) {
  if (async == 1) {
    conn->vxconn = ZRTConnectionStart(dsn);
    if (check_new_handle(conn, "ZRTConnectionStart") < 0) return -1;
    return zrt_make_non_blocking(conn);
  }
  ZRTConnection* vxconn;
  {
    GilRelease nogil;
    vxconn = ZRTConnectionCreate(dsn);
  }
  conn->vxconn = vxconn;
  if (check_new_handle(conn, "ZRTConnectionCreate") < 0) return -1;
  conn->status = CONN_STATUS_READY;
  return conn_session_setup(conn);
}

}  // namespace

int conn_connect(connectionObject* conn, const char* dsn, long async) noexcept {
  int rv = connect_sequence(conn, dsn, async);
  if (rv < 0) conn->closed = 2;
  // The compatibility mode is read whatever the outcome, without disturbing a raised error.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  conn_read_database_mode(conn);
  PyErr_Restore(type, value, tb);
  return rv;
}

int connection_setup(connectionObject* conn, const char* dsn, long async) noexcept {
  {
    char* masked = mask_dsn_password(dsn);
    if (!masked) return -1;
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "connection_setup", "INFO", "\nconnection_str--%s\n\n", masked);
    PyMem_Free(conn->dsn);
    conn->dsn = masked;
  }
  conn->notices = PyList_New(0);
  conn->notifies = PyList_New(0);
  conn->string_types = PyDict_New();
  conn->binary_types = PyDict_New();
  if (!conn->notices || !conn->notifies || !conn->string_types || !conn->binary_types) return -1;
  conn->async = static_cast<int>(async);
  conn->status = CONN_STATUS_SETUP;
  conn->async_status = ASYNC_DONE;
  conn->isolation_level = ISOLATION_LEVEL_DEFAULT;
  conn->readonly = SETTING_DEFAULT;
  conn->deferrable = SETTING_DEFAULT;
  return conn_connect(conn, dsn, async);
}

void conn_close_under_lock(connectionObject* conn) noexcept {
  if (conn->closed == 1) return;
  conn->closed = 1;
  if (conn->vxconn) {
    ZRTConnection* vxconn = conn->vxconn;
    conn->vxconn = nullptr;
    ZRTConnectionDestory(vxconn);
  }
}

void conn_close(connectionObject* conn) noexcept {
  GilRelease nogil;
  pthread_mutex_lock(&conn->lock);
  conn_close_under_lock(conn);
  pthread_mutex_unlock(&conn->lock);
}
