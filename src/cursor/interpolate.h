// Merging query parameters into statement text on the client: the placeholder scanner, the bytes
// formatting engine, the cursor method mogrify, and the rewriting of oracle-style :name
// placeholders into %(name)s. Values reach the statement only as their adapters' literals.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "core/pyref.h"
#include "cursor/cursor.h"
#include "cursor/cursor_int.h"
#include "engine/quoting.h"

// A placeholder found by the scanner: "%%", a positional one ("%" and the byte after it, which the
// formatting engine requires to be "s") or a named one ("%(name)" and the byte after it, likewise).
struct Placeholder {
  enum Kind { percent, positional, named } kind;
  Py_ssize_t start;     // its "%"
  Py_ssize_t name_end;  // named: the ")" after the name, which starts at start + 2
};

// A statement read once for all its executions: its bytes in the client encoding and the
// placeholders the scanner finds in them. Made for the session's client encoding, quoting and
// compatibility mode of the time; never changed once made.
struct StatementTemplate {
  PyRef statement;     // bytes
  QuotingStyle style;  // as the statement was read
  // The scanner refuses the statement (mixed or incomplete placeholders, a placeholder after an E):
  // it does again, with the parameters of each execution that has some.
  bool refused = false;
  std::vector<Placeholder> placeholders;  // in order, "%%" included
  std::vector<PyRef> names;               // the name (str) of each named placeholder, null for the others
  Py_ssize_t positional = 0;              // positional placeholders
  bool plain_conversions = true;          // each placeholder but "%%" ends in "s", as the formatting engine wants
  // The column types of the rows of its last run, when they were many enough for a description's
  // round trip to pay and every column has a conversion of its binary form: the next run asks for
  // them in binary if the description shows the same types. Empty otherwise.
  mutable std::vector<unsigned> binary_types;
};
using TemplateRef = std::shared_ptr<const StatementTemplate>;

// The template of a query (str, bytes or torvane2.sql.Composable): from the connection's cache of
// the last few hundred str and bytes queries (keyed by their value and type; their subclasses and
// composables are read anew), or made now. Null with the error of curs_validate_sql_basic.
TemplateRef curs_statement_template(cursorObject* curs, PyObject* query) noexcept;
// The template's statement with the parameters merged in (the statement itself without
// parameters or placeholders), as curs_interpolate merges them; new reference or nullptr.
PyObject* curs_merge_template(cursorObject* curs, const StatementTemplate& tmpl, PyObject* vars) noexcept;
// Whether the statement is one command starting with a data keyword, without a $n parameter
// reference of its own: what a pipeline takes.
bool one_data_command(PyObject* statement, const QuotingStyle& style) noexcept;

// Scans the statement bytes for %s / %(name)s / %% outside the server's text parts, read as `style`
// says (sql_lexer.h), and quotes the parameters they use. 0 with *cvt set to a new tuple or dict of
// quoted literals (or null when the statement has no placeholder and no "%%"), or -1 with an
// exception set.
int curs_quote_params(PyObject* vars, PyObject* query_bytes, cursorObject* curs, const QuotingStyle& style,
                      PyObject** cvt) noexcept;
// The statement with the quoted literals merged in, scanned as curs_quote_params scanned it; new bytes or nullptr.
PyObject* curs_merge_params(cursorObject* curs, PyObject* query_bytes, PyObject* cvt,
                            const QuotingStyle& style) noexcept;
// %-formatting over bytes: %s takes a bytes argument, %(key)s looks it up, %% is one percent sign;
// directives inside strings, quoted names and comments, read as `style` says, are copied
// unchanged. New bytes or nullptr.
PyObject* Bytes_Format(PyObject* format, PyObject* args, const QuotingStyle& style) noexcept;
// The formatting engine's error for the conversion byte at fmt[i] (i == len: none left); nullptr.
PyObject* raise_bad_conversion(const char* fmt, Py_ssize_t len, Py_ssize_t i) noexcept;
// How the session of the cursor's connection reads statements right now: its client encoding and
// whether plain '' strings take backslash escapes (standard_conforming_strings off).
QuotingStyle curs_quoting(cursorObject* curs) noexcept;

// The names of the :name placeholders of one statement, in order of appearance (a list of str),
// kept until every parameter set of the call has been converted.
struct ColonNames {
  PyRef names;
  Py_ssize_t count() const noexcept { return names ? PyList_GET_SIZE(names.get()) : 0; }
};

// Rewrites :name placeholders of `query` (or, when it is false, of the cursor's prepared statement)
// into %(name)s and collects the names. Returns the statement to execute (new reference: the
// rewritten bytes, or the statement object unchanged when it has no placeholder), or nullptr.
PyObject* convert_colon_placeholders(cursorObject* curs, PyObject* query, ColonNames& names) noexcept;
// Writes the rewritten text of query[0:length] into out (room for length + 3 bytes per colon + 1
// needed), its length into *out_length, and appends the names. Returns the number of names found,
// or -1 with an exception set.
Py_ssize_t replace_colon(char* out, Py_ssize_t* out_length, const char* query, Py_ssize_t length, ColonNames& names,
                         const QuotingStyle& style) noexcept;
// Positional parameters (list or tuple) become entries of `dict` keyed by the names, in order;
// other parameters are returned unchanged. New reference or nullptr.
PyObject* create_dict_for_colon(PyObject* dict, const ColonNames& names, PyObject* vars) noexcept;
