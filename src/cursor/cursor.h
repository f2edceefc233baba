// The cursor subsystem as seen by the module: its type set-up, and the placeholder syntax of
// statements for the module functions that expose it.
#pragma once

#include <Python.h>

#include "core/records.h"

// Readies the cursor type and publishes it on the module; 0 or -1.
int cursor_setup_types(PyObject* module) noexcept;

// The statement cut at its placeholders, as the scanner and the formatting engine find them: a new
// list [text, key, text, ..., key, text] whose texts are bytes (with "%%" made "%" outside the
// text parts) and whose keys are the index (int) of a "%s" or the name (str) of a "%(name)s".
// Refuses what mogrify refuses whatever the parameters (mixed or incomplete placeholders, a
// conversion other than "s") with the same errors, carrying `curs` (may be null). A `fragment` is
// a piece of statement that more text follows: refused when it ends inside a text part, which
// would take in what follows.
PyObject* split_placeholders(PyObject* query_bytes, cursorObject* curs, bool backslash_quotes, bool fragment) noexcept;
// The statement bytes with each "%" outside the text parts doubled: the scanner reads the result
// as the statement itself. New reference (the statement when it has none) or nullptr.
PyObject* double_percents(PyObject* query_bytes, bool backslash_quotes) noexcept;
// Whether plain '' strings of the connection take backslash escapes (standard_conforming_strings
// off), as the server reads its statements: the setting its session's last exchange left.
bool conn_backslash_quotes(connectionObject* conn) noexcept;
