// The client library's answers about sessions, connection strings and itself. Session items are read
// with the session lock held; texts are copied there and converted by the caller once it is gone.
#include "engine/info.h"

#include <cstring>

#include "core/globals.h"
#include "engine/engine_int.h"

namespace {

const char* read_text(ZRTConnection* h, SessionItem item, const char* name) {
  switch (item) {
    case SessionItem::database: return ZRTConnectionGetDatabase(h);
    case SessionItem::user: return ZRTConnectionGetUser(h);
    case SessionItem::password: return ZRTConnectionGetPassword(h);
    case SessionItem::host: return ZRTConnectionGetHost(h);
    case SessionItem::port: return ZRTConnectionGetPort(h);
    case SessionItem::options: return ZRTConnectionGetCommandLineOptions(h);
    case SessionItem::error_message: return ZRTConnectionGetLastError(h);
    case SessionItem::parameter: return ZRTConnectionGetParameterValue(h, name);
    case SessionItem::ssl_attribute: return ZRTsslAttribute(h, name);
    default: return nullptr;
  }
}

int read_number(ZRTConnection* h, SessionItem item) {
  switch (item) {
    case SessionItem::status: return ZRTConnectionGetStatus(h);
    case SessionItem::transaction_status: return ZRTConnectionGetTransactionStatus(h);
    case SessionItem::protocol_version: return ZRTConnectionGetProtocolVersion(h);
    case SessionItem::server_version: return ZRTConnectionGetServerVersion(h);
    case SessionItem::socket: return ZRTConnectionGetSocket(h);
    case SessionItem::backend_pid: return ZRTConnectionGetBackendPid(h);
    case SessionItem::used_password: return ZRTconnectionUsedPassword(h);
    case SessionItem::needs_password: return ZRTconnectionNeedsPassword(h);
    case SessionItem::ssl_in_use: return ZRTsslInUse(h);
    default: return 0;
  }
}

// The library marks the options that hold a password (the password itself and the SSL key's) to be
// shown as "*".
bool is_secret(const ZRTconninfoOption* o) {
  return strcmp(o->keyword, "password") == 0 || (o->dispchar && o->dispchar[0] == '*');
}

// Keyword -> value for every option with a value, the secrets as asked; *masked tells whether one
// was replaced. New reference or nullptr.
PyObject* options_to_dict(const ZRTconninfoOption* options, Secrets secrets, bool* masked) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const ZRTconninfoOption* o = options; o && o->keyword; ++o) {
    if (!o->val) continue;
    const bool secret = is_secret(o);
    if (secret && secrets == Secrets::omitted) continue;
    const bool mask = secret && secrets == Secrets::masked;
    *masked = *masked || mask;
    PyRef value = PyRef::steal(PyUnicode_FromString(mask ? "xxx" : o->val));
    if (!value || PyDict_SetItemString(dict.get(), o->keyword, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

SessionText engine_session_text(connectionObject* conn, SessionItem item, const char* name) noexcept {
  SessionText copy;
  SessionLock s(conn);
  const char* text = read_text(s.handle(), item, name);
  copy.present = text != nullptr;
  if (text) copy.text.reset(strdup(text));
  return copy;
}

int engine_session_number(connectionObject* conn, SessionItem item) noexcept {
  SessionLock s(conn);
  return read_number(s.handle(), item);
}

const char* const* engine_ssl_attribute_names(connectionObject* conn) noexcept {
  SessionLock s(conn);
  return ZRTsslAttributeNames(s.handle());
}

void* engine_session_handle(connectionObject* conn) noexcept {
  SessionLock s(conn);
  return s.handle();
}

PyObject* engine_dsn_parameters(connectionObject* conn) noexcept {
  ZrtOptionsRef options;
  bool closed;
  {
    SessionLock s(conn);
    closed = !s.handle();
    options.reset(ZRTConnectionGetConninfo(s.handle()));
  }
  if (closed) return tv_raise(InterfaceError, "connection already closed");
  if (!options) return PyErr_NoMemory();
  bool masked = false;
  return options_to_dict(options.get(), Secrets::omitted, &masked);
}

ParsedDsn engine_parse_dsn(const char* dsn, Secrets secrets) noexcept {
  ParsedDsn result;
  char* reason = nullptr;
  ZrtOptionsRef options(ZRTconninfoParse(dsn, &reason));
  result.reason.reset(reason);
  result.parsed = static_cast<bool>(options);
  if (options) result.options = PyRef::steal(options_to_dict(options.get(), secrets, &result.masked));
  return result;
}

int engine_cancel(connectionObject* conn) noexcept {
  // Neither the mutex nor the interpreter lock is given up: another thread may be running a
  // statement on the connection, and the cancel handle is only replaced under the interpreter lock.
  char message[256] = "";
  if (ZRTCancel(conn->cancel_handle, message, sizeof message)) return 0;
  tv_raise(OperationalError, "%s", *message ? message : "cancellation failed");
  return -1;
}

PyObject* engine_encrypt_password_md5(const char* password, const char* user) noexcept {
  ZrtText encrypted(ZRTencryptPassword(password, user));
  if (encrypted) return PyUnicode_FromString(encrypted.get());
  return tv_raise(ProgrammingError, "password encryption failed: %s", "no reason given");
}

int engine_library_version() noexcept { return ZRTlibVersion(); }

void engine_library_init_ssl() noexcept { ZRTinitOpenSSL(1, 0); }
