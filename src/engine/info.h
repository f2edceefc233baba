// What the client library tells about a session and about itself: the texts and numbers of a live
// session (each read under the session lock, texts copied there, so that neither another thread's
// statement nor close() changes them while they are converted), connection strings parsed into
// their options, cancellation, password encryption without a session, the library's version and
// its start-up.
#pragma once

#include <Python.h>

#include <cstdlib>
#include <memory>

#include "core/pyref.h"
#include "core/records.h"

// The session's transaction status as the library reports it (and transaction_status shows it).
enum {
  TRANSACTION_IDLE = 0,
  TRANSACTION_ACTIVE = 1,
  TRANSACTION_INTRANS = 2,
  TRANSACTION_INERROR = 3,
  TRANSACTION_UNKNOWN = 4
};

enum class SessionItem {
  // texts
  database,
  user,
  password,
  host,
  port,
  options,
  error_message,
  parameter,      // the value of a parameter the server reported, by name
  ssl_attribute,  // an SSL attribute, by name
  // numbers
  status,
  transaction_status,
  protocol_version,
  server_version,
  socket,
  backend_pid,
  used_password,  // 1 or 0
  needs_password,
  ssl_in_use,
};

struct FreeText {
  void operator()(char* p) const noexcept { free(p); }
};

// A text of the session copied under the session lock; `present` false when the library has none
// (also once the connection is closed), `text` null with `present` when memory ran out.
struct SessionText {
  bool present = false;
  std::unique_ptr<char, FreeText> text;
};

// One text item of the session; `name` names the parameter or the SSL attribute.
SessionText engine_session_text(connectionObject* conn, SessionItem item, const char* name = nullptr) noexcept;
// One number item of the session (the library's answer for no session once it is closed).
int engine_session_number(connectionObject* conn, SessionItem item) noexcept;
// The names of the SSL attributes (constants of the library), or null.
const char* const* engine_ssl_attribute_names(connectionObject* conn) noexcept;
// The session's libzrt handle as an address, or null once the connection is closed.
void* engine_session_handle(connectionObject* conn) noexcept;
// The session's effective connection options without the secrets, as keyword -> value (str); null
// with InterfaceError once the connection is closed.
PyObject* engine_dsn_parameters(connectionObject* conn) noexcept;

// How the secrets of a connection string (the password, the SSL key's password) are given.
enum class Secrets { kept, masked, omitted };
// A connection string parsed by the library: keyword -> value (str) for every option it sets.
struct ParsedDsn {
  bool parsed = false;  // false: the string is not valid, `reason` (when not null) says why
  ZrtText reason;
  PyRef options;        // null when parsed with an exception set
  bool masked = false;  // a secret was replaced by "xxx" (Secrets::masked)
};
ParsedDsn engine_parse_dsn(const char* dsn, Secrets secrets) noexcept;

// Asks the server to cancel the statement the session runs, without waiting for the session:
// 0, or -1 with OperationalError.
int engine_cancel(connectionObject* conn) noexcept;
// The password encrypted with md5, which needs no session: new str, or null with ProgrammingError.
PyObject* engine_encrypt_password_md5(const char* password, const char* user) noexcept;
// The version number of the client library.
int engine_library_version() noexcept;
// Tells the client library that the interpreter's ssl module initializes OpenSSL's cryptography.
void engine_library_init_ssl() noexcept;
