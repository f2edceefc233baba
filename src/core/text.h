// Text helpers shared by every subsystem: owned C-string copies, bytes from str or bytes, server
// text to str, and the encode/decode steps between Python text and the connection's client
// encoding (the `encoding` name and the codec fields always change together).
#pragma once

#include <Python.h>

#include "core/records.h"

// Owned copy of a C string made with the interpreter's allocator (PyMem_Malloc).
char* tv_strdup(const char* s) noexcept;
// Text to UTF-8 bytes, bytes unchanged, anything else TypeError; new reference or nullptr.
// The argument is borrowed: the caller keeps its own reference.
PyObject* as_bytes_or_raise(PyObject* obj) noexcept;
// Decodes server text: None for null; with no decoder as ASCII with "replace". New reference.
PyObject* chars_to_text(const char* text, PyObject* decoder) noexcept;

// Client encoding: the cleaned name (letters and digits, upper case; PyMem), the Python codec of
// a server encoding (new reference; *cleaned receives the cleaned name when given), and setting
// the connection's codec from a server encoding name.
char* clear_encoding_name(const char* name) noexcept;
PyObject* conn_encoding_to_codec(const char* name, char** cleaned) noexcept;
int conn_apply_encoding(connectionObject* conn, const char* name) noexcept;
PyObject* conn_bytes_to_text(connectionObject* conn, const char* str, Py_ssize_t len) noexcept;
// Server text (a status, a name, a message) decoded as chars_to_text does with the connection's
// codec, through its fast decoder when it has one.
PyObject* conn_chars_to_text(connectionObject* conn, const char* str) noexcept;
PyObject* conn_text_to_bytes(connectionObject* conn, PyObject* text) noexcept;
