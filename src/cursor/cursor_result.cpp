// A cursor's statements and what they leave in it: each statement runs through the engine, which
// hands back its outcome, and the cursor turns that outcome into its own state (row count, OID,
// status message, description and column typecasters, or the raised failure). The outcome of an
// asynchronous statement arrives the same way, from the poller that completed it.
#include <Python.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "cursor/interpolate.h"
#include "engine/engine.h"
#include "log/mylog.h"
#include "typecast/typecast.h"

// The columns of the last result with rows, kept apart from the result (which may be freed or
// replaced before the description is read), with the decoder of their names at that time. Kept
// by the cursor from one statement to the next, so that its storage is reused.
struct DescriptionSource {
  struct Column {
    std::string name;
    ColumnFields fields;
  };
  std::vector<Column> columns;
  bool pending = false;     // the description of `columns` is yet to be built
  unsigned generation = 0;  // counts the results described
  fast_decoder_fn fast_decoder = nullptr;
  PyRef codec_decoder;
};

void curs_reset_result_state(cursorObject* curs) noexcept {
  curs->no_rows = 1;
  curs->rowcount = -1;
  curs->rownumber = 0;
  Py_CLEAR(curs->description);
  if (curs->description_source) curs->description_source->pending = false;
  Py_CLEAR(curs->column_casters);
  curs->streamed = 0;
  curs->stream_start = 0;
  Py_CLEAR(curs->stream_error);
}

void curs_free_description_source(cursorObject* curs) noexcept {
  delete curs->description_source;
  curs->description_source = nullptr;
}

PyObject* curs_description(cursorObject* curs) noexcept {
  DescriptionSource* source = curs->description_source;
  if (!curs->description && source && source->pending) {
    const unsigned generation = source->generation;
    const auto n = static_cast<Py_ssize_t>(source->columns.size());
    PyRef description = PyRef::steal(PyTuple_New(n));
    if (!description) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const DescriptionSource::Column& c = source->columns[static_cast<size_t>(i)];
      const ColumnFields fields = c.fields;
      PyRef name = PyRef::steal(
          source->fast_decoder ? source->fast_decoder(c.name.data(), static_cast<Py_ssize_t>(c.name.size()), "replace")
                               : chars_to_text(c.name.c_str(), source->codec_decoder.get()));
      if (!name) return nullptr;
      // A Python codec may have run a statement on the cursor: the description is then that one's.
      if (source->generation != generation || !source->pending) return curs_description(curs);
      PyObject* column = column_from_fields(name.get(), fields);
      if (!column) return nullptr;
      PyTuple_SET_ITEM(description.get(), i, column);
    }
    curs->description = description.release();
    source->pending = false;
  }
  PyObject* description = curs->description ? curs->description : Py_None;
  Py_INCREF(description);
  return description;
}

namespace {

// The typecaster for one column, with the oracle-mode redirection of small integral NUMERICs. The
// bytea typecaster gives way to the default one for a column in binary (a cursor declared BINARY).
PyObject* column_cast(cursorObject* curs, ResultView res, int i) {
  unsigned int oid = res.column_type(i);
  if (curs->connection->database_mode == DATABASE_MODE_ORACLE && oid == 1700) {
    int m = res.column_modifier(i);
    if (m > 0) m -= 4;
    int precision = (m >> 16) & 0xFFFF, scale = m & 0xFFFF;
    TVLOG(TVLOG_DEBUG5, "INFO", "precision--%d, scale--%d.\n", precision, scale);
    if (precision <= 18 && scale == 0) oid = 23;
  }
  PyRef key = PyRef::steal(PyLong_FromUnsignedLong(oid));
  if (!key) return nullptr;
  PyObject* cast = typecast_lookup(curs->string_types, curs->connection->string_types, key.get());
  if (!cast) return nullptr;
  if (cast == typecast_binary_default && res.column_is_binary(i)) cast = typecast_default;
  Py_INCREF(cast);
  return cast;
}

// The typecaster reading the binary form of the column type for the cursor (new reference), or null:
// without an exception when the column is to come as text.
PyObject* binary_cast(cursorObject* curs, unsigned type) {
  PyRef key = PyRef::steal(PyLong_FromUnsignedLong(type));
  if (!key) return nullptr;
  return typecast_binary_lookup(curs->string_types, curs->binary_types, curs->connection->string_types,
                                curs->connection->binary_types, key.get(), type);
}

// Keeps what the description is built from and builds the column typecasters, from the cursor's
// own result: no mutex is needed (the result is not shared with the client library), and Python
// code may run here.
int describe_columns(cursorObject* curs, bool binary) {
  connectionObject* conn = curs->connection;
  ResultView res(curs->vxres);
  int n = res.columns();
  curs->no_rows = 0;
  Py_CLEAR(curs->description);
  Py_CLEAR(curs->column_casters);
  PyRef casters = PyRef::steal(PyTuple_New(n));
  if (!casters) return -1;
  for (int i = 0; i < n; ++i) {
    PyObject* cast = binary ? binary_cast(curs, res.column_type(i)) : column_cast(curs, res, i);
    // Another thread may have registered a typecaster since the statement was sent.
    if (!cast && !PyErr_Occurred())
      PyErr_SetString(InterfaceError, "a typecaster of the statement's columns changed while it ran");
    if (!cast) return -1;
    PyTuple_SET_ITEM(casters.get(), i, cast);
  }
  if (!curs->description_source) {
    curs->description_source = new (std::nothrow) DescriptionSource();
    if (!curs->description_source) {
      PyErr_NoMemory();
      return -1;
    }
  }
  DescriptionSource& source = *curs->description_source;
  source.columns.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = res.column_name(i);
    source.columns[static_cast<size_t>(i)].name.assign(name ? name : "");
    source.columns[static_cast<size_t>(i)].fields = column_fields(res, i);
  }
  source.fast_decoder = conn->fast_decoder;
  source.codec_decoder = PyRef::borrow(conn->codec_decoder);
  source.pending = true;
  ++source.generation;
  curs->column_casters = casters.release();
  return 0;
}

// The status message of the cursor's last statement, from the result's text: the same str as before
// when the text is the same ASCII (as statement after statement of a loop leaves it); 0 or -1.
int set_status_message(cursorObject* curs, const char* status) {
  PyObject* last = curs->statusmessage;
  if (status && last && curs->connection->fast_decoder && PyUnicode_IS_COMPACT_ASCII(last)) {
    const auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(last));
    if (strncmp(status, static_cast<const char*>(PyUnicode_DATA(last)), n) == 0 && status[n] == '\0') return 0;
  }
  PyObject* message = conn_chars_to_text(curs->connection, status);
  if (!message) return -1;
  Py_XSETREF(curs->statusmessage, message);
  return 0;
}

// The status dispatch of the result the cursor has just taken from `outcome`; 1 on success, -1 on
// failure.
int handle_result(cursorObject* curs, int count_only, StatementOutcome& outcome) {
  connectionObject* conn = curs->connection;
  PyObject* self = reinterpret_cast<PyObject*>(curs);
  ResultView res(curs->vxres);
  if (set_status_message(curs, res.command_status()) < 0) return -1;
  switch (res.status()) {
    case ResultStatus::empty_query:
      PyErr_SetString(ProgrammingError, "can't execute an empty query");
      curs->vxres.reset();
      return -1;
    case ResultStatus::command_ok:
      curs->rowcount = res.affected_rows();
      curs->lastrowid = res.insert_oid();
      curs->vxres.reset();
      return 1;
    case ResultStatus::tuples_ok:
      if (count_only) {
        curs->rowcount = res.affected_rows();
        curs->vxres.reset();
        return 1;
      }
      curs->rowcount = res.rows();
      return describe_columns(curs, outcome.binary) < 0 ? -1 : 1;
    case ResultStatus::copy_out:
    case ResultStatus::copy_in:
      curs->vxres.reset();
      curs->rowcount = outcome.copy.rowcount;
      return copy_complete(conn, self, outcome.copy);
    case ResultStatus::failed:
      outcome.error.result = curs->vxres.take_with_rows();  // a failed result has no rows
      return raise_session_error(conn, self, outcome.error);
    case ResultStatus::copy_both: curs->rowcount = -1; return 1;
    case ResultStatus::other: break;
  }
  tv_raise(NotSupportedError, "got server response with unsupported status %s", res.status_name());
  curs->vxres.reset();
  return -1;
}

}  // namespace

int curs_take_outcome(cursorObject* curs, StatementOutcome& outcome, int count_only) noexcept {
  curs->vxres = std::move(outcome.result);
  curs_reset_result_state(curs);
  if (!curs->vxres) return 0;
  return handle_result(curs, count_only, outcome) < 0 ? -1 : 1;
}

int curs_run_statement(cursorObject* curs, const char* query, int async, int count_only, int skip_begin, PyObject* file,
                       Py_ssize_t size) noexcept {
  curs->vxres.reset();
  if (async) return engine_send(curs->connection, query, reinterpret_cast<PyObject*>(curs), false, curs->send_idle);
  if (curs->stream && !count_only && !skip_begin && !file) return curs_stream_execute(curs, query);
  StatementOutcome outcome;
  outcome.copy.file = PyRef::borrow(file);
  outcome.copy.size = size;
  if (engine_execute(curs->connection, query, skip_begin, outcome) < 0) return -1;
  // The server messages delivered when the lock was released may have run a statement on this
  // cursor: taking the outcome frees what that one left.
  return curs_take_outcome(curs, outcome, count_only);
}

namespace {

// Results of fewer rows leave their statement in text: a description's round trip costs more than
// binary values save.
constexpr int binary_min_rows = 1000;

// The column types of the cursor's result when its rows could come in binary for the next run of
// its statement (binary_types of StatementTemplate); empty otherwise. `described_binary`: the result
// is the one of a statement that asked for its rows in binary. 0 or -1.
int binary_column_types(cursorObject* curs, bool described_binary, std::vector<unsigned>& types) {
  types.clear();
  const ResultView res(curs->vxres);
  if (!curs->vxres || curs->no_rows || res.rows() < binary_min_rows ||
      curs->connection->database_mode == DATABASE_MODE_ORACLE)
    return 0;
  for (int i = 0; i < res.columns(); ++i) {
    // Binary rows it did not ask for (a cursor declared BINARY) are read as text.
    PyRef cast = PyRef::steal(res.column_is_binary(i) && !described_binary ? nullptr
                                                                           : binary_cast(curs, res.column_type(i)));
    if (!cast) {
      types.clear();
      return PyErr_Occurred() ? -1 : 0;
    }
    types.push_back(res.column_type(i));
  }
  return 0;
}

// Whether the template's statement asks for its rows in binary (its column types in `types`): its
// last run's types, if the typecasters of those types still have conversions of their binary
// forms and the statement is a single command. 0 or -1.
int wants_binary(cursorObject* curs, const StatementTemplate& tmpl, PyObject* statement, std::vector<unsigned>& types) {
  types.clear();
  if (tmpl.binary_types.empty() || !one_data_command(statement, curs_quoting(curs))) return 0;
  for (unsigned type : tmpl.binary_types) {
    PyRef cast = PyRef::steal(binary_cast(curs, type));
    if (!cast) {
      types.clear();
      return PyErr_Occurred() ? -1 : 0;
    }
    types.push_back(type);
  }
  return 0;
}

}  // namespace

int curs_run_template(cursorObject* curs, const StatementTemplate& tmpl, PyObject* statement, int async,
                      int count_only) noexcept {
  const char* query = PyBytes_AS_STRING(statement);
  std::vector<unsigned> types;
  if (async || count_only || curs->name || curs->stream || curs->connection->database_mode == DATABASE_MODE_ORACLE)
    return curs_run_statement(curs, query, async, count_only, 0);
  if (wants_binary(curs, tmpl, statement, types) < 0) return -1;
  int rv;
  if (types.empty()) {
    rv = curs_run_statement(curs, query, async, count_only, 0);
  } else {
    curs->vxres.reset();
    StatementOutcome outcome;
    rv = engine_execute_described(curs->connection, query, types, outcome) < 0 ? -1
                                                                               : curs_take_outcome(curs, outcome, 0);
  }
  if (rv < 0 || binary_column_types(curs, !types.empty(), types) < 0) return -1;
  tmpl.binary_types.swap(types);
  return rv;
}

int curs_take_pipeline(cursorObject* curs, PyObject* const* statements, PipelineOutcome& outcome, long* total,
                       ZrtResultRef* kept) noexcept {
  const Py_ssize_t count = outcome.received;
  for (Py_ssize_t i = 0; i < count; ++i) {
    ZrtResultRef& result = outcome.results[i];
    const ResultView res(result.get());
    const ResultStatus status = res.status();
    // The results before the last that need nothing but their row count (and OID) are read here,
    // as is the last when its rows are kept; the others go through the status dispatch, which
    // raises the first failure with its own class.
    if ((i + 1 < count || (kept && status == ResultStatus::tuples_ok)) &&
        (status == ResultStatus::command_ok || status == ResultStatus::tuples_ok)) {
      curs->rowcount = res.affected_rows();
      if (status == ResultStatus::command_ok) curs->lastrowid = res.insert_oid();
      add_rowcount(total, curs->rowcount);
      if (kept && status == ResultStatus::tuples_ok) {
        if (i + 1 == count) {
          Py_INCREF(statements[i]);
          Py_XSETREF(curs->query, statements[i]);
        }
        if (curs_keep_rows(curs, kept, result) < 0) return -1;
      } else {
        result.reset();
      }
      continue;
    }
    Py_INCREF(statements[i]);
    Py_XSETREF(curs->query, statements[i]);
    StatementOutcome one;
    one.result = std::move(result);
    if (curs_take_outcome(curs, one, 1) < 0) return -1;
    add_rowcount(total, curs->rowcount);
  }
  return outcome.error ? raise_session_error(curs->connection, nullptr, outcome.error) : 0;
}

int curs_keep_rows(cursorObject* curs, ZrtResultRef* kept, ZrtResultRef& result) noexcept {
  const ResultView res(result.get());
  PyObject* message = chars_to_text(res.command_status(), curs->connection->codec_decoder);
  if (!message) return -1;
  Py_XSETREF(curs->statusmessage, message);
  if (!*kept) {
    *kept = std::move(result);
    return 0;
  }
  if (res.rows() == 0) {
    result.reset();
    return 0;
  }
  const ResultView first(kept->get());
  bool same = first.columns() == res.columns();
  for (int i = 0; same && i < res.columns(); ++i) same = first.column_type(i) == res.column_type(i);
  const bool appended = same && result_append_rows(kept->get(), result.get());
  result.reset();
  if (appended) return 0;
  if (!same)
    PyErr_SetString(NotSupportedError,
                    "the statements returned rows of different columns: they cannot be fetched together");
  else
    PyErr_SetString(PyExc_MemoryError, "the rows returned could not be kept");
  return -1;
}

int curs_keep_rows(cursorObject* curs, ZrtResultRef* kept, OwnedResult& result) noexcept {
  ZrtResultRef with_rows = result.take_with_rows();
  if (with_rows) return curs_keep_rows(curs, kept, with_rows);
  PyErr_SetString(PyExc_MemoryError, "the rows returned could not be kept");
  return -1;
}

int curs_take_rows(cursorObject* curs, ZrtResultRef result) noexcept {
  StatementOutcome outcome;
  outcome.result = std::move(result);
  PyRef status = PyRef::borrow(curs->statusmessage);  // the last statement's, not the first's
  if (curs_take_outcome(curs, outcome, 0) < 0) return -1;
  Py_XSETREF(curs->statusmessage, status.release());
  return 0;
}

namespace {

// The engine's outcome receiver: an asynchronous statement's outcome, delivered to its cursor.
int receive_outcome(PyObject* owner, StatementOutcome& outcome) noexcept {
  return curs_take_outcome(as_curs(owner), outcome, 0);
}

// The typecast layer's view of a cursor given from Python.
bool cursor_cast_context(PyObject* obj, CastContext* ctx) noexcept {
  if (!PyObject_TypeCheck(obj, &cursorType)) return false;
  *ctx = curs_cast_context(as_curs(obj));
  return true;
}

}  // namespace

void curs_install_callbacks() noexcept {
  engine_set_outcome_receiver(receive_outcome);
  typecast_set_cursor_context(cursor_cast_context);
}
