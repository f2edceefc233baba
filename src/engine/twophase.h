// Two-phase commit exchanges: the BEGIN that opens a transaction bound to an identifier, and the
// server commands that carry the identifier's text.
#pragma once

#include <Python.h>

#include "core/records.h"

// Opens the transaction of tpc_begin under the connection's mutex; 0, or -1 with an exception.
int engine_tpc_begin(connectionObject* conn) noexcept;

// Sends "<command> '<text>'" (the text escaped for the session) under the connection's mutex,
// ending the current transaction; 0, or -1 with an exception.
int engine_tpc_command(connectionObject* conn, const char* command, const char* text, Py_ssize_t length) noexcept;
