// The cursor's COPY methods: copy_from, copy_to and copy_expert. Each runs one statement with its
// file object; the engine moves the data through it when the server starts the COPY. On an
// asynchronous connection they only send the statement: the application moves the data itself,
// with copy_get, copy_put and copy_end between its waits on the socket (torvane2.aio does, with the
// file). Table and column names go into the statement as given (callers pass schema-qualified or
// quoted names), so they are checked to be names and nothing more.
#include <Python.h>

#include <climits>
#include <cstring>
#include <string>

#include "adapters/adapters.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "cursor/interpolate.h"
#include "cursor/sql_lexer.h"
#include "engine/engine.h"

namespace {

bool plain_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool plain_part(unsigned char c) { return plain_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// Whether text is a name as the server reads it: at most max_parts names separated by dots, each
// plain (a letter, underscore or non-ASCII byte, then those, digits or dollars) or quoted ("...",
// with "" standing for a quote). Anything else could end the name and add to the statement.
bool is_name(const char* text, Py_ssize_t len, int max_parts) {
  Py_ssize_t i = 0;
  for (int part = 1; part <= max_parts; ++part) {
    if (i < len && text[i] == '"') {
      Py_ssize_t start = ++i;
      for (; i < len; ++i) {
        if (text[i] == '\0') return false;
        if (text[i] == '"' && (i + 1 >= len || text[i + 1] != '"')) break;
        if (text[i] == '"') ++i;
      }
      if (i >= len || i == start) return false;  // unterminated or empty
      ++i;
    } else {
      if (i >= len || !plain_start(static_cast<unsigned char>(text[i]))) return false;
      while (i < len && plain_part(static_cast<unsigned char>(text[i]))) ++i;
    }
    if (i == len) return true;
    if (text[i] != '.') return false;
    ++i;
  }
  return false;
}

// The column list: "(" + the names joined by "," + ")", or nothing for None or no names.
int append_columns(std::string& sql, PyObject* columns) {
  if (!columns || columns == Py_None) return 0;
  PyRef iter = PyRef::steal(PyObject_GetIter(columns));
  if (!iter) return -1;
  std::string list;
  while (PyRef column = PyRef::steal(PyIter_Next(iter.get()))) {
    PyRef name = PyRef::steal(as_bytes_or_raise(column.get()));
    if (!name) return -1;
    const char* text = PyBytes_AS_STRING(name.get());
    Py_ssize_t len = PyBytes_GET_SIZE(name.get());
    if (!is_name(text, len, 1)) {
      tv_raise(PyExc_ValueError, "invalid column name for COPY: %R", column.get());
      return -1;
    }
    list += list.empty() ? "(" : ",";
    list.append(text, static_cast<size_t>(len));
  }
  if (PyErr_Occurred()) return -1;
  if (!list.empty()) sql += list + ")";
  return 0;
}

// The string literal of text, escaped for the connection.
int append_literal(std::string& sql, cursorObject* curs, const char* text) {
  PyRef str = PyRef::steal(PyUnicode_FromString(text));
  PyRef literal = str ? PyRef::steal(microprotocol_getquoted(str.get(), reinterpret_cast<PyObject*>(curs->connection)))
                      : PyRef();
  if (!literal) return -1;
  if (!PyBytes_Check(literal.get())) {
    tv_raise(PyExc_TypeError, "the adapter of str returned %s, not bytes", Py_TYPE(literal.get())->tp_name);
    return -1;
  }
  sql.append(PyBytes_AS_STRING(literal.get()), static_cast<size_t>(PyBytes_GET_SIZE(literal.get())));
  return 0;
}

// "COPY table(columns) TO stdout WITH DELIMITER AS 'sep' NULL AS 'null'" (FROM stdin for copy_from).
PyObject* table_statement(cursorObject* curs, const char* table, PyObject* columns, const char* direction,
                          const char* sep, const char* null) {
  std::string sql = "COPY ";
  if (!is_name(table, static_cast<Py_ssize_t>(strlen(table)), 3))
    return tv_raise(PyExc_ValueError, "invalid table name for COPY: '%s'", table);
  sql += table;
  if (append_columns(sql, columns) < 0) return nullptr;
  sql += direction;
  sql += " WITH DELIMITER AS ";
  if (append_literal(sql, curs, sep) < 0) return nullptr;
  sql += " NULL AS ";
  if (append_literal(sql, curs, null) < 0) return nullptr;
  return PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size()));
}

// What every COPY method needs before building its statement.
constexpr unsigned copy_needs = CURS_OPEN | CONN_NO_ASYNC_QUERY | CONN_NOT_PREPARED | CONN_NO_WAIT_CALLBACK;
// What moving the data of an asynchronous COPY needs.
constexpr unsigned async_copy_needs = CURS_OPEN | CONN_OPEN;

// read(0) answers b"", the end of the data: the COPY would silently take nothing.
int check_size(Py_ssize_t size) {
  if (size != 0) return 0;
  PyErr_SetString(PyExc_ValueError, "size must not be 0");
  return -1;
}

// The commands of a statement text that are a COPY.
int copy_commands(cursorObject* curs, PyObject* statement) {
  const char* q = PyBytes_AS_STRING(statement);
  const Py_ssize_t len = PyBytes_GET_SIZE(statement);
  const QuotingStyle style = curs_quoting(curs);
  int copies = 0;
  for (Py_ssize_t i = 0; i < len; i = sql_statement_end(q, len, i, style) + 1)
    copies += sql_keyword_at(q, len, sql_skip_blank(q, len, i, style), "COPY");
  return copies;
}

// Runs a COPY statement whose data moves through file; None or null.
PyObject* run_copy(cursorObject* curs, PyObject* statement, PyObject* file, Py_ssize_t size) {
  if (!statement) return nullptr;
  if (memchr(PyBytes_AS_STRING(statement), '\0', static_cast<size_t>(PyBytes_GET_SIZE(statement)))) {
    // The client library would silently cut the statement at the NUL.
    PyErr_SetString(PyExc_ValueError, "the query contains a NUL byte");
    return nullptr;
  }
  const char* query = PyBytes_AS_STRING(statement);
  if (curs->connection->async) {
    curs->vxres.reset();
    if (engine_send(curs->connection, query, reinterpret_cast<PyObject*>(curs), true) < 0) return nullptr;
  } else if (curs_run_statement(curs, query, 0, 0, 0, file, size) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

PyObject* curs_copy_from(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"file", "table", "sep", "null", "size", "columns", nullptr};
  PyObject *file, *columns = nullptr;
  const char *table, *sep = "\t", *null = "\\N";
  Py_ssize_t size = 8192;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|ssnO", const_cast<char**>(kwlist), &file, &table, &sep, &null,
                                   &size, &columns))
    return nullptr;
  if (!PyObject_HasAttrString(file, "read")) return tv_raise(PyExc_TypeError, "argument 1 must have a .read() method");
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, copy_needs, "copy_from") < 0 || check_size(size) < 0) return nullptr;
  PyRef statement = PyRef::steal(table_statement(curs, table, columns, " FROM stdin", sep, null));
  return run_copy(curs, statement.get(), file, size);
}

PyObject* curs_copy_to(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"file", "table", "sep", "null", "columns", nullptr};
  PyObject *file, *columns = nullptr;
  const char *table, *sep = "\t", *null = "\\N";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|ssO", const_cast<char**>(kwlist), &file, &table, &sep, &null,
                                   &columns))
    return nullptr;
  if (!PyObject_HasAttrString(file, "write"))
    return tv_raise(PyExc_TypeError, "argument 1 must have a .write() method");
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, copy_needs, "copy_to") < 0) return nullptr;
  PyRef statement = PyRef::steal(table_statement(curs, table, columns, " TO stdout", sep, null));
  return run_copy(curs, statement.get(), file, 0);
}

PyObject* curs_copy_expert(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"sql", "file", "size", nullptr};
  PyObject *sql, *file;
  Py_ssize_t size = 8192;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|n", const_cast<char**>(kwlist), &sql, &file, &size))
    return nullptr;
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, copy_needs, "copy_expert") < 0 || check_size(size) < 0) return nullptr;
  PyRef statement = PyRef::steal(curs_validate_sql_basic(curs, sql));
  if (!statement) return nullptr;
  // The commands run in one exchange, one after the other: a second COPY would show only once the
  // data of the first is in, too late to take it back (a COPY TO runs to its end, and in
  // autocommit mode commits the first one's rows with it).
  int copies = copy_commands(curs, statement.get());
  if (copies > 1)
    return tv_raise(ProgrammingError, "copy_expert runs one COPY per call, the statement holds %d", copies);
  if (!PyObject_HasAttrString(file, "read") && !PyObject_HasAttrString(file, "write"))
    return tv_raise(PyExc_TypeError,
                    "file must be a readable file-like object for COPY FROM; a writable file-like object for COPY TO.");
  return run_copy(curs, statement.get(), file, size);
}

PyObject* curs_copy_get(PyObject* self, PyObject*) noexcept {
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, async_copy_needs, "copy_get") < 0) return nullptr;
  std::string rows;
  int got = engine_copy_get(curs->connection, self, rows);
  if (got < 0) return nullptr;
  if (got == 0) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(rows.data(), static_cast<Py_ssize_t>(rows.size()));
}

PyObject* curs_copy_put(PyObject* self, PyObject* data) noexcept {
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, async_copy_needs, "copy_put") < 0) return nullptr;
  PyRef bytes = PyRef::steal(PyUnicode_Check(data) ? conn_text_to_bytes(curs->connection, data) : Py_NewRef(data));
  if (!bytes) return nullptr;
  if (!PyBytes_Check(bytes.get()))
    return tv_raise(PyExc_TypeError, "copy_put() takes bytes or str, not %s", Py_TYPE(data)->tp_name);
  if (PyBytes_GET_SIZE(bytes.get()) > INT_MAX) return tv_raise(PyExc_ValueError, "a chunk of 2 GiB or more");
  int left = engine_copy_put(curs->connection, self, PyBytes_AS_STRING(bytes.get()),
                             static_cast<int>(PyBytes_GET_SIZE(bytes.get())));
  if (left < 0) return nullptr;
  return PyBool_FromLong(left == 0);
}

PyObject* curs_copy_end(PyObject* self, PyObject* args) noexcept {
  const char* failure = nullptr;
  if (!PyArg_ParseTuple(args, "|z", &failure)) return nullptr;
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, async_copy_needs, "copy_end") < 0) return nullptr;
  if (engine_copy_end(curs->connection, self, failure) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* curs_copy_records_statements(cursorObject* curs, const char* table, PyObject* columns, std::string& binary,
                                       std::string& types) noexcept {
  if (curs_require(curs, copy_needs, "copy_records") < 0) return nullptr;
  PyRef text = PyRef::steal(table_statement(curs, table, columns, " FROM stdin", "\t", "\\N"));
  std::string list;
  if (!text || append_columns(list, columns) < 0) return nullptr;
  binary = std::string("COPY ") + table + list + " FROM stdin WITH (FORMAT binary)";
  // The columns as the server names them: parse_ident() reads each name as the statement does.
  types = "SELECT a.atttypid FROM pg_attribute a WHERE a.attrelid = ";
  if (append_literal(types, curs, table) < 0) return nullptr;
  types += "::regclass AND a.attnum > 0 AND NOT a.attisdropped";
  if (list.empty()) {
    types += " AND a.attgenerated = '' ORDER BY a.attnum";
    return text.release();
  }
  // A name missing from the table gives no type (and the COPY the server's error).
  std::string names = "ARRAY[";
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns); ++i) {
    PyRef name = PyRef::steal(as_bytes_or_raise(PyTuple_GET_ITEM(columns, i)));
    if (!name) return nullptr;
    if (i > 0) names += ",";
    if (append_literal(names, curs, PyBytes_AS_STRING(name.get())) < 0) return nullptr;
  }
  types = "SELECT (" + types + " AND a.attname = (parse_ident(c.name))[1]) FROM unnest(" + names +
          "]::text[]) WITH ORDINALITY c(name, n) ORDER BY c.n";
  return text.release();
}
