// The server's lexical syntax, as far as placeholders need it: where the parts the server reads as
// text begin and end (string literals, quoted identifiers, dollar-quoted strings and comments).
// The placeholder scanner, the bytes formatting engine and the :name rewrite all skip those parts
// with it, so each of them sees the same placeholders the server would leave outside any text.
#pragma once

#include <Python.h>

// The index just past the string literal, quoted identifier, dollar-quoted string or comment that
// starts at q[i] (len when it is not terminated), or i when none starts there. `i` must lie in
// plain text: the byte before it decides an E'' prefix and a '$' that continues a name.
// `backslash_quotes`: plain '' strings take backslash escapes too (standard_conforming_strings off).
Py_ssize_t sql_quoted_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes) noexcept;
