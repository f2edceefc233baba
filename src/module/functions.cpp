// Module-level functions: the connection factory, connection-string parsing, identifier
// quoting, the placeholder syntax of statements, password encryption and the client library
// version.
#include "module/functions.h"

#include <cstdio>
#include <cstring>

#include "adapters/adapters.h"
#include "connection/connection.h"
#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"
#include "cursor/cursor.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "engine/quoting.h"
#include "engine/require.h"
#include "typecast/typecast.h"

namespace {

// Refuses texts that a C string would cut short: the part after a zero byte would be silently
// ignored by the client library. 0 or -1 with ValueError.
int check_no_nul(PyObject* bytes) {
  // strlen stops at the first zero byte, so it falls short of the size exactly when one is
  // embedded: b'ab\x00c' has size 4 but strlen 2.
  if (strlen(PyBytes_AS_STRING(bytes)) != static_cast<size_t>(PyBytes_GET_SIZE(bytes))) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return -1;
  }
  return 0;
}

// Whether a scope argument is a connection or a cursor; *conn is then its connection (null for a
// cursor that has none, which the callers report as an invalid connection, not a wrong type).
bool scope_connection(PyObject* scope, connectionObject** conn) {
  if (PyObject_TypeCheck(scope, &cursorType)) {
    *conn = reinterpret_cast<cursorObject*>(scope)->connection;
    return true;
  }
  if (PyObject_TypeCheck(scope, &connectionType)) {
    *conn = reinterpret_cast<connectionObject*>(scope);
    return true;
  }
  return false;
}

// Opens a connection by calling the factory with the dsn; when the factory is missing or None, the
// connection type is used. The 's' format accepts only a str and rejects one that holds a zero
// character.
PyObject* torva_connect(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"dsn", "connection_factory", "async", "async_", nullptr};
  const char* dsn = nullptr;
  PyObject* factory = nullptr;
  int async = 0, async_ = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|Oii", const_cast<char**>(kwlist), &dsn, &factory, &async, &async_))
    return nullptr;
  // async_ is the alternate spelling of async: a nonzero async_ overrides async, so async=0 with
  // async_=1 gives 1.
  if (async_) async = async_;
  if (!factory || factory == Py_None) factory = reinterpret_cast<PyObject*>(&connectionType);
  // async is passed only when it is nonzero, so a factory that takes just the dsn still works for
  // synchronous connections.
  if (async) return PyObject_CallFunction(factory, "si", dsn, async);
  return PyObject_CallFunction(factory, "s", dsn);
}

// Accepts str or bytes through as_bytes_or_raise and refuses an embedded zero byte. Returns the
// option dict the engine built, and its reference passes to the caller.
PyObject* torva_parse_dsn(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"dsn", nullptr};
  PyObject* arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &arg)) return nullptr;
  PyRef dsn = PyRef::steal(as_bytes_or_raise(arg));
  if (!dsn || check_no_nul(dsn.get()) < 0) return nullptr;
  ParsedDsn parsed = engine_parse_dsn(PyBytes_AS_STRING(dsn.get()), Secrets::kept);
  if (parsed.parsed) return parsed.options.release();
  // A failure that comes with a reason becomes a ProgrammingError quoting it; one without a reason
  // becomes an OperationalError.
  if (parsed.reason) return tv_raise(ProgrammingError, "invalid dsn: %s", parsed.reason.get());
  return tv_raise(OperationalError, "ZRTconninfoParse() failed");
}

// Quotes ident as an identifier for the server behind scope and returns it as str. Bytes are
// passed on as they are, while text is encoded with the connection's codec first.
PyObject* torva_quote_ident(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"ident", "scope", nullptr};
  PyObject *ident, *scope;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &ident, &scope)) return nullptr;
  connectionObject* conn = nullptr;
  if (!scope_connection(scope, &conn)) return tv_raise(PyExc_TypeError, "argument 2 must be a connection or a cursor");
  // The quoted name is decoded with the connection's codec below, so text is encoded with it too.
  PyRef bytes = PyRef::steal(PyUnicode_Check(ident) ? conn_text_to_bytes(conn, ident) : as_bytes_or_raise(ident));
  if (!bytes || check_no_nul(bytes.get()) < 0) return nullptr;
  ZrtText quoted = quote_identifier_text(conn, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  if (!quoted) return nullptr;  // also when conn is null: "connection not valid"
  return chars_to_text(quoted.get(), conn->codec_decoder);
}

// Splits the query the way execute would, using the quoting style of scope's connection. fragment
// is parsed with 'p', so any object is accepted by its truth value.
PyObject* torva_split_placeholders(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"query", "scope", "fragment", nullptr};
  PyObject *query, *scope;
  int fragment = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p", const_cast<char**>(kwlist), &query, &scope, &fragment))
    return nullptr;
  connectionObject* conn = nullptr;
  if (!scope_connection(scope, &conn)) return tv_raise(PyExc_TypeError, "argument 2 must be a connection or a cursor");
  // Text is encoded as execute would send it, so the parts come out as it would see them.
  PyRef bytes = PyRef::steal(PyUnicode_Check(query) ? conn_text_to_bytes(conn, query) : as_bytes_or_raise(query));
  if (!bytes) return nullptr;
  // The cursor is passed on only when scope is a cursor; a connection scope gives null.
  cursorObject* curs = PyObject_TypeCheck(scope, &cursorType) ? reinterpret_cast<cursorObject*>(scope) : nullptr;
  return split_placeholders(bytes.get(), curs, engine_quoting_style(conn), fragment);
}

// Needs no connection, because backslash_quotes is the only quoting setting. Bytes in give bytes
// out and str in gives str out: 'a % b' becomes 'a %% b' when the % lies outside strings and
// comments.
PyObject* torva_double_percents(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"query", "backslash_quotes", nullptr};
  PyObject* query;
  int backslash_quotes = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p", const_cast<char**>(kwlist), &query, &backslash_quotes))
    return nullptr;
  QuotingStyle style;
  style.backslash_escapes = backslash_quotes;
  if (PyBytes_Check(query)) return double_percents(query, style);
  if (!PyUnicode_Check(query))
    return tv_raise(PyExc_TypeError, "Expected bytes or unicode string, got %s instead", Py_TYPE(query)->tp_name);
  // Every byte the lexer looks for is ASCII: the UTF-8 form of the text splits where the text does.
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(query, "utf-8", "surrogatepass"));
  if (!bytes) return nullptr;
  PyRef doubled = PyRef::steal(double_percents(bytes.get(), style));
  if (!doubled) return nullptr;
  return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(doubled.get()), PyBytes_GET_SIZE(doubled.get()), "surrogatepass");
}

PyObject* torva_libzrt_version(PyObject*, PyObject*) noexcept { return PyLong_FromLong(engine_library_version()); }

// Builds the encrypted form of a password. The md5 algorithm is computed locally and needs no
// scope, while any other algorithm, or none, goes through a connection. algorithm='md5' with no
// scope succeeds, but the same call with no algorithm raises ProgrammingError.
PyObject* torva_encrypt_password(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"password", "user", "scope", "algorithm", nullptr};
  PyObject *password, *user, *scope = Py_None, *algorithm = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO", const_cast<char**>(kwlist), &password, &user, &scope,
                                   &algorithm))
    return nullptr;
  connectionObject* conn = nullptr;
  // scope defaults to None, which leaves conn null. A cursor without a connection also leaves conn
  // null and falls through to the ProgrammingError below.
  if (scope != Py_None && !scope_connection(scope, &conn))
    return tv_raise(PyExc_TypeError, "the scope must be a connection or a cursor");
  // All three inputs are checked for zero bytes before any of them is used, because the engine
  // receives them as C strings.
  PyRef user_b = PyRef::steal(as_bytes_or_raise(user));
  if (!user_b || check_no_nul(user_b.get()) < 0) return nullptr;
  PyRef password_b = PyRef::steal(as_bytes_or_raise(password));
  if (!password_b || check_no_nul(password_b.get()) < 0) return nullptr;
  PyRef algorithm_b;
  if (algorithm != Py_None) {
    algorithm_b = PyRef::steal(as_bytes_or_raise(algorithm));
    if (!algorithm_b || check_no_nul(algorithm_b.get()) < 0) return nullptr;
  }
  // algorithm_b stays empty when algorithm is None, which makes algo null.
  const char* algo = algorithm_b ? PyBytes_AS_STRING(algorithm_b.get()) : nullptr;
  const char* pw = PyBytes_AS_STRING(password_b.get());
  const char* us = PyBytes_AS_STRING(user_b.get());
  // strcmp is exact, so 'MD5' does not match and takes the connection path.
  if (algo && strcmp(algo, "md5") == 0) return engine_encrypt_password_md5(pw, us);
  if (!conn)
    return tv_raise(ProgrammingError,
                    "password encryption (other than 'md5' algorithm) requires a connection or cursor");
  // Without an algorithm the library asks the server, which would drop the rows a cursor streams.
  if (conn_require(conn, CONN_NOT_STREAMING, "encrypt_password") < 0) return nullptr;
  return engine_encrypt_password(conn, pw, us, algo);
}

}  // namespace

// Used by PyModuleDef. tv_kwfunc casts the three-argument functions to the PyCFunction type the
// table holds, and METH_KEYWORDS makes Python pass the kwargs. The all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"_connect", tv_kwfunc(torva_connect), METH_VARARGS | METH_KEYWORDS,
     "_connect(dsn, [connection_factory], [async]) -- New database connection.\n\n"},
    {"parse_dsn", tv_kwfunc(torva_parse_dsn), METH_VARARGS | METH_KEYWORDS,
     "parse_dsn(dsn) -> dict -- parse a connection string into parameters"},
    {"quote_ident", tv_kwfunc(torva_quote_ident), METH_VARARGS | METH_KEYWORDS,
     "quote_ident(str, conn_or_curs) -> str -- wrapper around ZRTescapeIdentifier"},
    {"adapt", torva_microprotocols_adapt, METH_VARARGS,
     "adapt(obj, protocol, alternate) -> object -- adapt obj to given protocol"},
    {"register_type", torva_register_type, METH_VARARGS, torva_register_type_doc},
    {"new_type", tv_kwfunc(torva_new_type), METH_VARARGS | METH_KEYWORDS, torva_new_type_doc},
    {"new_array_type", tv_kwfunc(torva_new_array_type), METH_VARARGS | METH_KEYWORDS, torva_new_array_type_doc},
    {"split_placeholders", tv_kwfunc(torva_split_placeholders), METH_VARARGS | METH_KEYWORDS,
     "split_placeholders(query, scope, fragment=False) -> list -- the query's text parts (bytes) and placeholder\n"
     "keys (int for %s, str for %(name)s) in turn, as execute reads them with the connection of scope.\n"
     "A fragment (a row template) that ends inside a string, quoted name, dollar quote or comment is refused."},
    {"double_percents", tv_kwfunc(torva_double_percents), METH_VARARGS | METH_KEYWORDS,
     "double_percents(query, backslash_quotes=False) -> str or bytes -- the query with each % outside\n"
     "strings, quoted names, dollar quotes and comments doubled, so that execute sends it unchanged."},
    {"libzrt_version", torva_libzrt_version, METH_NOARGS, "Query actual libzrt version loaded."},
    {"encrypt_password", tv_kwfunc(torva_encrypt_password), METH_VARARGS | METH_KEYWORDS,
     "encrypt_password(password, user, [scope], [algorithm]) -- Prepares the encrypted form of a Quillora password."},
    {"set_wait_callback", torva_set_wait_callback, METH_O,
     "Register a callback function to block waiting for data.\n\n"
     "The callback should have signature :samp:`fun({conn})` and\n"
     "is called to wait for data available whenever a blocking function from the\n"
     "libzrt is called.  Use `!set_wait_callback(None)` to revert to the\n"
     "original behaviour (i.e. using blocking libzrt functions).\n"},
    {"get_wait_callback", torva_get_wait_callback, METH_NOARGS,
     "Return the currently registered wait callback.\n\n"
     "Return `!None` if no callback is currently registered.\n"},
    {nullptr, nullptr, 0, nullptr},
};
