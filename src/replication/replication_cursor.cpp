// The Python type ReplicationCursor: starts a replication stream with one replication command, then
// reads it (read_message, consume_stream) and acknowledges it (send_feedback). The stream itself is
// in replication_stream.cpp.
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "cursor/cursor_int.h"
#include "engine/engine.h"
#include "replication/replication_int.h"

namespace {

// An interval of at least a second as whole seconds and truncated microseconds; anything longer than
// 2**31 seconds is as good as never.
ReplTime split_interval(double seconds) {
  // The value is clamped first so the cast below cannot overflow; both callers refuse NaN and
  // values under 1 before this. For example, 3.75 gives 3 seconds and 750000 microseconds, and
  // 1e10 gives INT32_MAX and 0.
  if (seconds >= INT32_MAX) return {INT32_MAX, 0};
  const auto whole = static_cast<int64_t>(seconds);
  // The fraction is truncated, so 1.0000004 gives 0 microseconds.
  return {whole, static_cast<int32_t>((seconds - static_cast<double>(whole)) * 1000000)};
}

// What the methods that start or read the stream need: it is read without the wait callback.
constexpr unsigned stream_needs = CURS_OPEN | CONN_NOT_PREPARED | CONN_NO_WAIT_CALLBACK;

// write_lsn, flush_lsn and apply_lsn start at 0, so send_feedback's max() stores the first
// positive value it is given. The base cursor init runs after these resets.
int repl_curs_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  replicationCursorObject* repl = as_repl_curs(self);
  repl->in_consume = 0;
  repl->decode = 0;
  repl->wal_end = 0;
  repl->write_lsn = 0;
  repl->flush_lsn = 0;
  repl->apply_lsn = 0;
  return cursorType.tp_init(self, args, kwargs);
}

PyObject* repl_curs_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<ReplicationCursor object at %p; closed: %d>", self,
                              static_cast<int>(as_repl_curs(self)->cur.closed));
}

// Checks the cursor, the command and the interval, then runs the command. decode, the interval and
// io_time are stored only after the command ran, so a failed start leaves the previous settings.
PyObject* start_replication_expert(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"command", "decode", "status_interval", nullptr};
  PyObject* command;
  int decode = 0;
  double status_interval = 10;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|id", const_cast<char**>(kwlist), &command, &decode,
                                   &status_interval))
    return nullptr;
  replicationCursorObject* repl = as_repl_curs(self);
  cursorObject* curs = &repl->cur;
  if (curs_require(curs, stream_needs, "start_replication_expert") < 0) return nullptr;
  PyRef statement = PyRef::steal(curs_validate_sql_basic(curs, command));
  if (!statement) return nullptr;
  if (!(status_interval >= 1))  // NaN too
    return raise_with_cursor(ProgrammingError, self, curs->connection, "status_interval must be >= 1 (sec)"), nullptr;
  const char* text = PyBytes_AS_STRING(statement.get());
  // A strlen shorter than the size means a zero byte inside the command, which a C string would
  // cut off.
  if (static_cast<Py_ssize_t>(strlen(text)) != PyBytes_GET_SIZE(statement.get()))
    return tv_raise(PyExc_ValueError, "the query contains a NUL byte");
  if (curs_run_statement(curs, text, curs->connection->async, 1, 1) < 0) return nullptr;
  repl->status_interval = split_interval(status_interval);
  repl->decode = decode ? 1 : 0;
  repl->io_time = repl_now();
  Py_RETURN_NONE;
}

// Hands the messages of a running stream to consume through repl_copy_both. It works only on a
// synchronous connection, and only after start_replication_expert has left a COPY BOTH result on
// the cursor.
PyObject* consume_stream(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"consume", "keepalive_interval", nullptr};
  PyObject* consume;
  PyObject* interval = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &consume, &interval))
    return nullptr;
  replicationCursorObject* repl = as_repl_curs(self);
  cursorObject* curs = &repl->cur;
  if (curs_require(curs, stream_needs | CONN_NOT_ASYNC, "consume_stream") < 0) return nullptr;
  double keepalive = 0;
  if (interval != Py_None) {
    if (!PyFloat_Check(interval) && !PyLong_Check(interval))
      return raise_with_cursor(ProgrammingError, self, curs->connection, "keepalive_interval must be int or float"),
             nullptr;
    // PyFloat_AsDouble also takes an int, so 5 gives 5.0. A result of -1 with an error set means
    // the conversion failed, while a plain -1 is refused just below.
    keepalive = PyFloat_AsDouble(interval);
    if (keepalive == -1 && PyErr_Occurred()) return nullptr;
    if (!(keepalive >= 1))
      return raise_with_cursor(ProgrammingError, self, curs->connection, "keepalive_interval must be >= 1 (sec)"),
             nullptr;
  }
  if (!PyCallable_Check(consume)) return tv_raise(PyExc_TypeError, "consume must be callable");
  // in_consume stops a consume callback from calling consume_stream again on the same cursor.
  if (repl->in_consume)
    return tv_raise(ProgrammingError, "consume_stream cannot be used when already in the consume loop");
  if (!curs->vxres || ResultView(curs->vxres).status() != ResultStatus::copy_both)
    return tv_raise(ProgrammingError, "consume_stream: not replicating, call start_replication first");
  repl->in_consume = 1;
  // A given keepalive_interval replaces the interval that start_replication_expert set; None keeps
  // that interval.
  if (interval != Py_None) repl->status_interval = split_interval(keepalive);
  repl_copy_both(repl, consume);
  // Reset once repl_copy_both returns, so a later call is allowed again.
  repl->in_consume = 0;
  return nullptr;
}

// Does not block: when no message is ready the engine leaves message null, which becomes None. A
// negative result means an error is set.
PyObject* read_message(PyObject* self, PyObject*) noexcept {
  replicationCursorObject* repl = as_repl_curs(self);
  if (curs_require(&repl->cur, stream_needs, "read_message") < 0) return nullptr;
  PyObject* message;
  if (engine_read_replication_message(repl, &message) < 0) return nullptr;
  if (message) return message;
  Py_RETURN_NONE;
}

// A position argument: an int from 0 to 2**64 - 1; anything else is refused, not wrapped around.
int lsn_converter(PyObject* value, void* out) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "an LSN must be an int, not %s", Py_TYPE(value)->tp_name);
    return 0;
  }
  unsigned long long lsn = PyLong_AsUnsignedLongLong(value);
  // ULLONG_MAX is itself a valid position, so only a pending error marks a failure.
  if (lsn == ULLONG_MAX && PyErr_Occurred()) return 0;
  *static_cast<unsigned long long*>(out) = lsn;
  return 1;
}

// Raises the stored positions to the given ones, and sends a feedback message only when reply or
// force is set.
PyObject* send_feedback(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  replicationCursorObject* repl = as_repl_curs(self);
  if (curs_require(&repl->cur, CURS_OPEN, "send_feedback") < 0) return nullptr;
  static const char* kwlist[] = {"write_lsn", "flush_lsn", "apply_lsn", "reply", "force", nullptr};
  unsigned long long write_lsn = 0, flush_lsn = 0, apply_lsn = 0;
  int reply = 0, force = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&O&O&ii", const_cast<char**>(kwlist), lsn_converter, &write_lsn,
                                   lsn_converter, &flush_lsn, lsn_converter, &apply_lsn, &reply, &force))
    return nullptr;
  // max keeps every position from moving back: with write_lsn stored at 100, a call with 50 or
  // with the default 0 leaves it at 100.
  repl->write_lsn = std::max(repl->write_lsn, write_lsn);
  // The single flush_lsn argument raises both app_flush_lsn and flush_lsn.
  repl->app_flush_lsn = std::max(repl->app_flush_lsn, flush_lsn);
  repl->flush_lsn = std::max(repl->flush_lsn, flush_lsn);
  repl->apply_lsn = std::max(repl->apply_lsn, apply_lsn);
  if ((reply || force) && engine_send_replication_feedback(repl, reply) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Reads the ReplTime field chosen by the member pointer and turns it into seconds as a double, so
// 100 seconds and 250000 microseconds give 100.25.
PyObject* timestamp(PyObject* self, ReplTime replicationCursorObject::*field) {
  replicationCursorObject* repl = as_repl_curs(self);
  if (curs_require(&repl->cur, CURS_OPEN, "timestamp") < 0) return nullptr;
  const ReplTime& t = repl->*field;
  return repl_local_datetime(static_cast<double>(t.seconds) + static_cast<double>(t.microseconds) / 1000000);
}

PyObject* get_io_timestamp(PyObject* self, void*) noexcept {
  return timestamp(self, &replicationCursorObject::io_time);
}

PyObject* get_feedback_timestamp(PyObject* self, void*) noexcept {
  return timestamp(self, &replicationCursorObject::feedback_time);
}

// Each keyword method goes through tv_kwfunc to fit the PyCFunction slot; read_message takes no
// arguments.
PyMethodDef repl_curs_methods[] = {
    {"start_replication_expert", tv_kwfunc(start_replication_expert), METH_VARARGS | METH_KEYWORDS,
     "start_replication_expert(command, decode=False, status_interval=10) -- Start replication with a given "
     "command."},
    {"consume_stream", tv_kwfunc(consume_stream), METH_VARARGS | METH_KEYWORDS,
     "consume_stream(consumer, keepalive_interval=None) -- Consume replication stream."},
    {"read_message", read_message, METH_NOARGS,
     "read_message() -- Try reading a replication message from the server (non-blocking)."},
    {"send_feedback", tv_kwfunc(send_feedback), METH_VARARGS | METH_KEYWORDS,
     "send_feedback(write_lsn=0, flush_lsn=0, apply_lsn=0, reply=False, force=False) -- Update a replication "
     "feedback, optionally request a reply or force sending a feedback message regardless of the timeout."},
    {nullptr, nullptr, 0, nullptr},
};

// wal_end is exposed read-only as an unsigned 64-bit int, and repl_curs_init sets it to 0.
PyMemberDef repl_curs_members[] = {
    TV_MEMBER(replicationCursorObject, "wal_end", T_ULONGLONG, wal_end, READONLY,
              "LSN position of the current end of WAL on the server."),
    {nullptr, 0, 0, 0, nullptr},
};

// Neither timestamp has a setter, so assigning to them fails.
PyGetSetDef repl_curs_getsets[] = {
    tv_getset("io_timestamp", get_io_timestamp, nullptr, "io_timestamp -- the timestamp of latest IO with the server"),
    tv_getset("feedback_timestamp", get_feedback_timestamp, nullptr,
              "feedback_timestamp -- the timestamp of the latest feedback message sent to the server"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No object field is added to the base record: the base's traverse and clear cover them all.
int repl_curs_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return cursorType.tp_traverse(self, visit, arg);
}

int repl_curs_clear(PyObject* self) noexcept { return cursorType.tp_clear(self); }

PyType_Slot repl_curs_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(repl_curs_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(repl_curs_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repl_curs_repr)},
    {Py_tp_str, reinterpret_cast<void*>(repl_curs_repr)},
    {Py_tp_doc, const_cast<char*>("A database replication cursor.")},
    {Py_tp_methods, repl_curs_methods},
    {Py_tp_members, repl_curs_members},
    {Py_tp_getset, repl_curs_getsets},
    {Py_tp_init, reinterpret_cast<void*>(repl_curs_init)},
    {0, nullptr},
};

// cursorType is the base, and PyInit__torvane readies the cursor types before the replication
// ones.
const TypeSpec repl_curs_spec = {
    "torvane2.extensions.ReplicationCursor",
    sizeof(replicationCursorObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    repl_curs_slots,
    0,
    nullptr,
    nullptr,
    &cursorType,
};

}  // namespace

// Filled by tv_type_add in replication_cursor_setup_type.
PyTypeObject replicationCursorType;

int replication_cursor_setup_type(PyObject* module) noexcept {
  return tv_type_add(module, "ReplicationCursor", &replicationCursorType, repl_curs_spec);
}
