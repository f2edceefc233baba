// Large-object exchanges: every call of the client library's large-object interface runs here,
// with the connection's mutex held and the interpreter lock released. Each function returns 0 (or
// the value asked for) on success and -1 with an exception set on failure.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/records.h"

enum { LOB_MODE_READ = 1, LOB_MODE_WRITE = 2, LOB_MODE_BINARY = 4, LOB_MODE_TEXT = 8 };

// The OID that names a large object on the server.
using LobOid = ZRTOid;

// The server descriptor of an open large object, valid only in the transaction that opened it.
struct LobDescriptor {
  int fd = -1;       // -1 when not open
  int txn_mark = 0;  // the connection's txn_mark when it was opened
};

// Opens the large object *oid (creating it first when *oid is 0: imported from new_file when given,
// else with the OID new_oid when not 0, else with one the server picks) inside the current
// transaction, starting one if needed. A new object is opened for writing only (*mode_flags is
// changed accordingly); a mode with neither READ nor WRITE opens nothing. On failure nothing is
// left behind: an import that fails midway is undone.
int lob_open(connectionObject* conn, LobOid* oid, int* mode_flags, LobOid new_oid, const char* new_file,
             LobDescriptor* lob) noexcept;
// Closes the descriptor if it is still valid in the current transaction; fd becomes -1.
int lob_close(connectionObject* conn, LobDescriptor* lob) noexcept;
// Closes the descriptor as lob_close, then removes the object from the server.
int lob_unlink(connectionObject* conn, LobDescriptor* lob, LobOid oid) noexcept;
// Copies the object into the client file `filename`.
int lob_export(connectionObject* conn, LobOid oid, const char* filename) noexcept;
// Reads at most size bytes (the rest of the object when size is negative) into *out, a malloc'ed
// buffer the caller frees; returns the count read. The position, the measuring of the rest and the
// read happen under one hold of the mutex.
Py_ssize_t lob_read(connectionObject* conn, int fd, Py_ssize_t size, char** out) noexcept;
// Writes length bytes; returns the count written.
Py_ssize_t lob_write(connectionObject* conn, int fd, const char* data, Py_ssize_t length) noexcept;
// Moves the position (whence 0 start, 1 current, 2 end); returns the new position.
int64_t lob_seek(connectionObject* conn, int fd, int64_t offset, int whence) noexcept;
int64_t lob_tell(connectionObject* conn, int fd) noexcept;
int lob_truncate(connectionObject* conn, int fd, int64_t length) noexcept;
// The 64-bit offsets are available from the server (otherwise offsets must fit 32 bits).
inline bool lob_has_64bit_api(const connectionObject* conn) noexcept { return conn->server_version > 90299; }
