// The usability check of the connection's methods and of the methods of the objects that use its
// session (cursors, large objects, replication): a method names what it needs in one call, and the
// refusals are made in one fixed order, the order of this list.
#pragma once

#include <Python.h>

#include "core/records.h"

// What a method needs of the connection; each refusal names the method where its message has a %s.
enum ConnNeed : unsigned {
  CONN_OPEN = 1u << 0,                // InterfaceError "connection already closed"
  CONN_NOT_ASYNC = 1u << 1,           // ProgrammingError "%s cannot be used in asynchronous mode"
  CONN_NO_ASYNC_QUERY = 1u << 2,      // ProgrammingError "%s cannot be used while an asynchronous query is underway"
  CONN_NOT_PREPARED = 1u << 3,        // ProgrammingError "%s cannot be used with a prepared two-phase transaction"
  CONN_NO_WAIT_CALLBACK = 1u << 4,    // ProgrammingError "%s cannot be used with an asynchronous callback."
  CONN_CONNECTED = 1u << 5,           // OperationalError "asynchronous connection attempt underway"
  CONN_NOT_TWOPHASE = 1u << 6,        // ProgrammingError "%s cannot be used during a two-phase transaction"
  CONN_TWOPHASE_SUPPORTED = 1u << 7,  // NotSupportedError "server version %d: two-phase transactions not supported"
  CONN_IDLE = 1u << 8,                // ProgrammingError "%s cannot be used inside a transaction"
  // ProgrammingError "%s cannot be used while the streaming cursor at %p has unread rows ..." (or "...
  // while the executemany of the cursor at %p has statements under way"), with that cursor in the
  // exception's `cursor`. Implied by CONN_NOT_ASYNC and CONN_NO_ASYNC_QUERY: whatever runs a statement
  // needs the session that the streamed rows (or executemany's pages) hold.
  CONN_NOT_STREAMING = 1u << 9,
};
// Bits 16 and up are left to the needs of the objects that use a connection (a cursor's).
static_assert(CONN_NOT_STREAMING < 1u << 16, "the connection's needs take the low 16 bits");

// 0 when the connection meets every need in `needs` (the bits of other needs are ignored), else -1
// with the exception of the first need it fails, in the order above. Reads only what it checks: with
// no connection need asked, `conn` may be null.
int conn_require(const connectionObject* conn, unsigned needs, const char* method) noexcept;
// Raises the refusal of CONN_NOT_STREAMING for `method`; -1.
int conn_refuse_streaming(const connectionObject* conn, const char* method) noexcept;
