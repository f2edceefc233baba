// The connection sequence and the session set-up run after connecting (and by reset), closing,
// and the password-algorithm query. Until the constructor returns the connection is not shared, so
// the sequence itself uses the handle directly, giving up the interpreter lock while it waits.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

bool dsn_requests_replication(const char* dsn) noexcept {
  ZrtOptionsRef options(ZRTconninfoParse(dsn, nullptr));
  for (const ZRTconninfoOption* o = options.get(); o && o->keyword; ++o)
    if (strcmp(o->keyword, "replication") == 0 && o->val) return true;
  return false;
}

bool datestyle_is_iso(ZRTConnection* vxconn) noexcept {
  const char* ds = ZRTConnectionGetParameterValue(vxconn, "DateStyle");
  return ds && strncmp(ds, "ISO", 3) == 0;
}

namespace {

// Reads "show database_mode" on the handle and stores the mode.
void read_database_mode(connectionObject* conn) {
  if (!conn->vxconn) return;
  ZrtResultRef res;
  {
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
  ZRTConnectionSetNoticeProcessor(conn->vxconn, server_notice_callback, conn);
  return 0;
}

int make_non_blocking(connectionObject* conn) {
  if (ZRTConnectionSetNonBlocking(conn->vxconn, 1) != 0) {
    tv_raise(OperationalError, "ZRTConnectionSetNonBlocking() failed");
    return -1;
  }
  return 0;
}

// Lets the wait callback complete a started connection; 0, or -1 with an exception set.
int connect_cooperatively(connectionObject* conn) {
  if (make_non_blocking(conn) < 0 || call_wait_callback(conn) < 0) return -1;
  // Until the constructor returns only the callback could have used the handle.
  if (!conn->vxconn) {
    tv_raise(OperationalError, "the connection was closed while it was being made");
    return -1;
  }
  if (ZRTConnectionGetStatus(conn->vxconn) != ZRT_CONNECTION_OK) {
    const char* message = ZRTConnectionGetLastError(conn->vxconn);
    tv_raise(OperationalError, "%s",
             message && *message ? message : "the wait callback returned before the connection was made");
    return -1;
  }
  return 0;
}

int connect_sequence(connectionObject* conn, const char* dsn, long async) {
  if (async == 1) {
    conn->vxconn = ZRTConnectionStart(dsn);
    if (check_new_handle(conn, "ZRTConnectionStart") < 0) return -1;
    return make_non_blocking(conn);
  }
  // With a wait callback the connection is made cooperatively: the callback drives poll().
  const bool cooperative = wait_callback_set();
  ZRTConnection* vxconn;
  {
    GilRelease nogil;
    vxconn = cooperative ? ZRTConnectionStart(dsn) : ZRTConnectionCreate(dsn);
  }
  conn->vxconn = vxconn;
  if (check_new_handle(conn, "ZRTConnectionCreate") < 0) return -1;
  if (cooperative && connect_cooperatively(conn) < 0) return -1;
  conn->status = CONN_STATUS_READY;
  return engine_session_setup(conn);
}

}  // namespace

SessionParameters read_session_parameters(SessionLock& s) noexcept {
  connectionObject* conn = s.conn();
  const char* scs = ZRTConnectionGetParameterValue(s.handle(), "standard_conforming_strings");
  conn->e_quote_needed = scs && strcmp(scs, "off") == 0;
  conn->server_version = ZRTConnectionGetServerVersion(s.handle());
  conn->protocol_version = ZRTConnectionGetProtocolVersion(s.handle());
  SessionParameters params;
  const char* enc = ZRTConnectionGetParameterValue(s.handle(), "client_encoding");
  params.has_encoding = enc != nullptr;
  if (enc) params.encoding = enc;
  return params;
}

int apply_session_parameters(connectionObject* conn, const SessionParameters& params) noexcept {
  if (conn->protocol_version != 3) {
    tv_raise(InterfaceError, "only protocol 3 supported");
    return -1;
  }
  if (!params.has_encoding) {
    tv_raise(OperationalError, "server didn't return client encoding");
    return -1;
  }
  return conn_apply_encoding(conn, params.encoding.c_str());
}

int engine_session_setup(connectionObject* conn) noexcept {
  const bool replication = dsn_requests_replication(conn->dsn);
  SessionError error;
  ZRTCancelHandle* cancel = nullptr;
  int rv = 0;
  {
    SessionLock s(conn);
    if (!s.handle()) {
      s.fail(error, nullptr);
    } else {
      SessionParameters params = read_session_parameters(s);
      rv = s.with_gil([&] { return apply_session_parameters(conn, params); });
      if (rv == 0) {
        cancel = ZRTGetCancelHandle(s.handle());
        if (cancel && !replication && !datestyle_is_iso(s.handle())) set_guc(s, error, "datestyle", "ISO");
      }
    }
  }
  if (rv < 0) return -1;
  if (conn->cancel_handle) ZRTFreeCancelHandle(conn->cancel_handle);
  conn->cancel_handle = cancel;
  // The connection closed meanwhile, or the date style could not be set.
  if (error) return raise_session_error(conn, nullptr, error);
  if (!cancel) {
    tv_raise(OperationalError, "can't get cancellation key");
    return -1;
  }
  conn->autocommit = 0;
  conn->isolation_level = ISOLATION_LEVEL_DEFAULT;
  conn->readonly = SETTING_DEFAULT;
  conn->deferrable = SETTING_DEFAULT;
  return 0;
}

int engine_connect(connectionObject* conn, const char* dsn, long async) noexcept {
  char* errmsg;
  char* balanced = ZRTconninfoLoadBalance(dsn, &errmsg);
  int rv;
  if (errmsg) {
    PyErr_SetString(OperationalError, errmsg);
    free(errmsg);
    rv = -1;
  } else {
    rv = connect_sequence(conn, balanced ? balanced : dsn, async);
    free(balanced);
  }
  if (rv < 0) conn->closed = 2;
  // The compatibility mode is read whatever the outcome, without disturbing a raised error.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  read_database_mode(conn);
  PyErr_Restore(type, value, tb);
  return rv;
}

void engine_close(connectionObject* conn) noexcept {
  SessionLock s(conn);
  close_under_lock(s);
}

void engine_release_connection(connectionObject* conn) noexcept {
  engine_close(conn);
  server_messages_free(server_messages_detach(conn));
  if (conn->cancel_handle) ZRTFreeCancelHandle(std::exchange(conn->cancel_handle, nullptr));
  if (conn->vxres) ZRTResultFree(std::exchange(conn->vxres, nullptr));
}

void close_under_lock(SessionLock& s) noexcept {
  connectionObject* conn = s.conn();
  if (conn->closed == 1) return;
  conn->closed = 1;
  // Server messages still queued are of no use once the connection is closed.
  server_messages_free(server_messages_detach(conn));
  delete std::exchange(conn->async_pipeline, nullptr);
  if (ZRTConnection* vxconn = std::exchange(conn->vxconn, nullptr)) ZRTConnectionDestory(vxconn);
}

PyObject* engine_encrypt_password(connectionObject* conn, const char* password, const char* user,
                                  const char* algo) noexcept {
  ZrtText encrypted;
  std::string reason;
  {
    // Without an algorithm the client library asks the server which one to use: a round trip.
    SessionLock s(conn);
    encrypted.reset(ZRTencryptPasswordConn(s.handle(), password, user, algo));
    const char* msg = !encrypted && s.handle() ? ZRTConnectionGetLastError(s.handle()) : nullptr;
    if (msg) reason = msg;
  }
  if (encrypted) return PyUnicode_FromString(encrypted.get());
  return tv_raise(ProgrammingError, "password encryption failed: %s",
                  reason.empty() ? "no reason given" : reason.c_str());
}
