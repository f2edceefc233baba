// The server's lexical syntax, as far as placeholders need it: where the parts the server reads as
// text begin and end (string literals, quoted identifiers, dollar-quoted strings and comments).
// The placeholder scanner, the bytes formatting engine, the :name rewrite and the percent doubling
// all skip those parts with it, so each of them sees the same placeholders the server would leave
// outside any text. It is the only such lexer: the Python side (execute_values, the SQLAlchemy
// dialect) asks the module functions built on it.
#pragma once

#include <Python.h>

// The index just past the string literal, quoted identifier, dollar-quoted string or comment that
// starts at q[i] (len when it is not terminated), or i when none starts there. `i` must lie in
// plain text: the byte before it decides an E'' prefix and a '$' that continues a name.
// `backslash_quotes`: plain '' strings take backslash escapes too (standard_conforming_strings off).
Py_ssize_t sql_quoted_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes) noexcept;
// The index of the first `c` at or after q[i] that lies outside the text parts, or len. `c` must
// be a byte that starts no text part (such as '%'); `i` as for sql_quoted_end.
Py_ssize_t sql_find_plain(const char* q, Py_ssize_t len, Py_ssize_t i, char c, bool backslash_quotes) noexcept;
// Whether q[0, len) ends inside a text part: a string, quoted identifier, dollar-quoted string or
// block comment left unterminated, or a -- comment with no line end after it. Text appended to
// such a statement would be read as part of that text part.
bool sql_ends_in_text(const char* q, Py_ssize_t len, bool backslash_quotes) noexcept;

// The outline of a statement: where its words and commands are.
// The index past the spaces and comments from q[i].
Py_ssize_t sql_skip_blank(const char* q, Py_ssize_t len, Py_ssize_t i) noexcept;
// Whether the word at q[i] is `keyword` (given in capitals, matched in any case).
bool sql_keyword_at(const char* q, Py_ssize_t len, Py_ssize_t i, const char* keyword) noexcept;
// The ';' that ends the command going on at q[i] (len when none does): the first outside the
// quoted parts and comments.
Py_ssize_t sql_statement_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes) noexcept;
