// COPY transfer: moves the data of a COPY between the client library and the file object given with
// the statement, chunk by chunk, so memory stays flat whatever the size. The session is kept for
// the whole transfer: the file's methods run between chunks with the interpreter lock and without
// the mutex, while other threads wait for the COPY to end. Every way out ends the COPY on the
// connection, so the next statement finds it ready.
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/text.h"
#include "engine/engine_int.h"

namespace {

// Rows received are handed to write() in chunks of up to this size; a longer row goes alone.
constexpr size_t out_chunk_size = 64 * 1024;
// The message that ends a COPY FROM after a read error, terminator included.
constexpr size_t read_error_message_size = 1024;
// The failure of a statement that starts a COPY after the one it ran.
constexpr char second_copy_message[] = "one COPY per call: the statement started a second one";

// Whether write() takes str: the file is an io.TextIOBase (looked up once; without it, never).
// 1, 0, or -1 with an exception.
int is_text_file(PyObject* file) {
  static PyObject* text_io_base = nullptr;
  static bool looked_up = false;
  if (!looked_up) {
    looked_up = true;
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    text_io_base = io ? PyObject_GetAttrString(io.get(), "TextIOBase") : nullptr;
    if (!text_io_base) PyErr_Clear();
  }
  return text_io_base ? PyObject_IsInstance(file, text_io_base) : 0;
}

// Takes the pending Python error into the transfer; the first one met is kept.
void capture_error(CopyTransfer& t) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  if (t.exc_type) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return;
  }
  t.exc_type = PyRef::steal(type);
  t.exc_value = PyRef::steal(value);
  t.exc_tb = PyRef::steal(tb);
}

// "error in .read() call", with the type and text of the Python error when there is one, cut to
// fit at a character boundary.
std::string read_error_message(const CopyTransfer& t) {
  std::string message = "error in .read() call";
  if (!t.exc_value) return message;
  PyRef text = PyRef::steal(PyObject_Str(t.exc_value.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return message;
  }
  message = message + ": " + Py_TYPE(t.exc_value.get())->tp_name + " " + utf8;
  if (message.size() >= read_error_message_size) {
    size_t end = read_error_message_size - 1;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    message.resize(end);
  }
  return message;
}

// Reads and drops what the server still sends of a COPY TO.
void drop_copy_out_data(SessionLock& s) {
  char* row;
  while (ZRTCopyReceiveData(s.handle(), &row, 0) > 0) ZRTFreeMemory(row);
}

// Reads the COPY's final results: the row count of each, and the first error.
void collect_results(SessionLock& s, CopyTransfer& t) {
  if (!s.handle() && !t.error) s.fail(t.error, nullptr);  // closed by the file's method
  while (ZRTResult* res = ZRTConnectionGetResult(s.handle())) {
    int status = ZRTResultGetStatus(res);
    if (status == ZRT_COPY_OUT || status == ZRT_COPY_IN || status == ZRT_COPY_BOTH) {
      // The statement started another COPY, which fails: a COPY FROM is ended with a failure (the
      // server then rolls the statement back), a COPY TO is read to its end. The library would
      // answer a COPY BOTH forever: given up.
      ZRTResultFree(res);
      if (!t.error) s.fail_text(t.error, second_copy_message);
      if (status == ZRT_COPY_OUT)
        drop_copy_out_data(s);
      else if (status == ZRT_COPY_BOTH || ZRTCopySendEnd(s.handle(), second_copy_message) < 0)
        return;
      continue;
    }
    t.rowcount = result_rowcount(res);
    if (is_error_status(status) && !t.error)
      s.fail(t.error, res);
    else
      ZRTResultFree(res);
  }
  // The server may have ended the session after its error (the connection is found lost only then).
  if (ZRTConnectionGetStatus(s.handle()) == ZRT_CONNECTION_BAD && s.handle()) {
    s.conn()->closed = 2;
    t.error.connection_bad = true;
  }
}

// Reads and drops what the server still sends of a COPY TO, then its final results.
void drain_copy_out(SessionLock& s, CopyTransfer& t) {
  drop_copy_out_data(s);
  collect_results(s, t);
}

// Ends a COPY TO whose file failed: a cancel request stops the server's side early (when it is
// refused, all the data is read instead), and the rest is dropped.
void abandon_copy_out(SessionLock& s, CopyTransfer& t) {
  t.file_failed = true;
  if (!s.handle()) return;
  char reason[256];
  ZRTCancel(s.conn()->cancel_handle, reason, sizeof reason);
  drain_copy_out(s, t);
}

// Runs f between two chunks, with the interpreter lock, after handing over the server notices and
// notifications received so far: a long COPY may bring many (a trigger's, one per row).
template <typename F>
auto between_chunks(SessionLock& s, F&& f) {
  ServerMessages messages = server_messages_detach(s.conn());
  return s.with_gil([&] {
    server_messages_deliver(s.conn(), messages);
    return f();
  });
}

// Hands one chunk of rows to write(): a str decoded with the connection's encoding for a text
// file, else bytes. False when making the chunk or write() failed.
bool deliver(SessionLock& s, CopyTransfer& t, bool text, const char* data, size_t len) {
  return between_chunks(s, [&] {
    auto n = static_cast<Py_ssize_t>(len);
    PyRef chunk = PyRef::steal(text ? conn_bytes_to_text(s.conn(), data, n) : PyBytes_FromStringAndSize(data, n));
    PyRef written = chunk ? PyRef::steal(PyObject_CallOneArg(t.method.get(), chunk.get())) : PyRef();
    if (written) return true;
    capture_error(t);
    return false;
  });
}

void copy_out(SessionLock& s, CopyTransfer& t, bool text) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[out_chunk_size]);
  if (!buffer) {
    s.fail_text(t.error, "out of memory");
    drain_copy_out(s, t);
    return;
  }
  size_t used = 0;
  for (;;) {
    char* received = nullptr;
    // What has arrived already is gathered; the chunk goes to the file before waiting for more.
    int n = ZRTCopyReceiveData(s.handle(), &received, 1);
    if (n == 0 && used > 0) {
      if (!deliver(s, t, text, buffer.get(), used)) return abandon_copy_out(s, t);
      used = 0;
      continue;
    }
    if (n == 0) n = ZRTCopyReceiveData(s.handle(), &received, 0);
    if (n > 0 && received) {
      ZrtText row(received);
      auto len = static_cast<size_t>(n);
      if (used + len > out_chunk_size && used > 0) {
        if (!deliver(s, t, text, buffer.get(), used)) return abandon_copy_out(s, t);
        used = 0;
      }
      if (len > out_chunk_size) {
        if (!deliver(s, t, text, row.get(), len)) return abandon_copy_out(s, t);
      } else {
        memcpy(buffer.get() + used, row.get(), len);
        used += len;
      }
      continue;
    }
    if (n > 0) continue;
    if (used > 0 && !deliver(s, t, text, buffer.get(), used)) return abandon_copy_out(s, t);
    // -1 (or 0): the end of the data; -2: the library failed, and its next result says why.
    return collect_results(s, t);
  }
}

// Reads the next chunk from the file into t.chunk: 1, 0 at the end of the data, -1 when read()
// failed or returned something else than bytes or str (the error is captured).
int read_chunk(connectionObject* conn, CopyTransfer& t) {
  t.chunk.reset();
  PyRef data = PyRef::steal(PyObject_CallOneArg(t.method.get(), t.read_size.get()));
  if (data && PyUnicode_Check(data.get())) {
    data = PyRef::steal(conn_text_to_bytes(conn, data.get()));
  } else if (data && !PyBytes_Check(data.get())) {
    tv_raise(PyExc_TypeError, "read() returned %s: a file for COPY FROM must return bytes or str",
             Py_TYPE(data.get())->tp_name);
    data.reset();
  }
  if (data && PyBytes_GET_SIZE(data.get()) > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "read() returned a chunk of 2 GiB or more");
    data.reset();
  }
  if (!data) {
    capture_error(t);
    return -1;
  }
  if (PyBytes_GET_SIZE(data.get()) == 0) return 0;
  t.chunk = std::move(data);
  return 1;
}

void copy_in(SessionLock& s, CopyTransfer& t) {
  std::string failure;  // why the COPY is ended without its data; empty for a normal end
  for (;;) {
    int got = between_chunks(s, [&] {
      int rv = read_chunk(s.conn(), t);
      if (rv < 0) failure = read_error_message(t);
      return rv;
    });
    if (got <= 0 || !s.handle()) break;
    // The chunk is held by t: its bytes stay put while the library reads them without the GIL.
    if (ZRTCopySendData(s.handle(), PyBytes_AS_STRING(t.chunk.get()),
                        static_cast<int>(PyBytes_GET_SIZE(t.chunk.get()))) < 0) {
      failure = "error in ZRTCopySendData() call";
      break;
    }
  }
  if (!s.handle()) return s.fail(t.error, nullptr);  // closed by the file's method
  if (ZRTCopySendEnd(s.handle(), failure.empty() ? nullptr : failure.c_str()) < 0) {
    s.fail(t.error, nullptr);
    s.conn()->closed = 2;
    return;
  }
  collect_results(s, t);
}

}  // namespace

void copy_transfer(SessionLock& s, int status, CopyTransfer& t) noexcept {
  s.keep();
  t.status = status;
  t.without_file = !t.file;
  const bool out = status == ZRT_COPY_OUT;
  int text = 0;
  bool ready = !t.without_file && s.with_gil([&] {
    t.method = PyRef::steal(PyObject_GetAttrString(t.file.get(), out ? "write" : "read"));
    if (t.method && out) {
      text = is_text_file(t.file.get());
    } else if (t.method) {
      t.read_size = PyRef::steal(PyLong_FromSsize_t(t.size));
    }
    if (t.method && text >= 0 && (out || t.read_size)) return true;
    capture_error(t);
    t.file_failed = true;
    return false;
  });
  if (ready) {
    if (out)
      copy_out(s, t, text == 1);
    else
      copy_in(s, t);
  } else if (out) {
    // Without a file the data is read (COPY through execute keeps its transaction); a file that
    // failed already has its COPY cancelled.
    if (t.without_file)
      drain_copy_out(s, t);
    else
      abandon_copy_out(s, t);
  } else if (ZRTCopySendEnd(s.handle(), nullptr) < 0) {
    s.fail(t.error, nullptr);
  } else {
    collect_results(s, t);  // ended without data: nothing is copied
  }
  if (t.without_file) t.rowcount = -1;
}

int copy_complete(connectionObject* conn, PyObject* cursor, CopyTransfer& t) noexcept {
  if (t.left_open) return 1;
  if (t.without_file) {
    PyErr_SetString(ProgrammingError, t.status == ZRT_COPY_OUT
                                          ? "can't execute COPY TO: use the copy_to() method instead"
                                          : "can't execute COPY FROM: use the copy_from() method instead");
    return -1;
  }
  // The file's error is raised as itself when write() (or the setup) failed, when the server
  // reported nothing, or when it is no Exception (Ctrl-C, exit): the server's error for the COPY
  // that read() ended must not turn it into one.
  if (t.exc_type && (t.file_failed || !t.error || !PyErr_GivenExceptionMatches(t.exc_type.get(), PyExc_Exception))) {
    PyErr_Restore(t.exc_type.release(), t.exc_value.release(), t.exc_tb.release());
    return -1;
  }
  if (!t.error) return 1;
  raise_session_error(conn, cursor, t.error);
  if (t.exc_value) {
    // The server's error for the COPY that a read error ended: the read error is its cause.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) PyException_SetCause(value, t.exc_value.release());
    PyErr_Restore(type, value, tb);
  }
  return -1;
}

namespace {

// The COPY that the application drives is not open in the direction asked for: ProgrammingError.
int no_copy(const char* direction) {
  tv_raise(ProgrammingError, "no COPY %s in progress on this connection", direction);
  return -1;
}

// The COPY's data has ended: its results become the outstanding statement's, for poll() to read and
// hand to the cursor (whose weak reference owner_ref gives up).
void await_copy_results(connectionObject* conn, PyRef& owner_ref, int async_status) {
  conn->async_copy = ASYNC_COPY_NONE;
  conn->async_status = async_status;
  owner_ref.reset(std::exchange(conn->async_owner, owner_ref.release()));
}

}  // namespace

int engine_copy_get(connectionObject* conn, PyObject* cursor, std::string& rows) noexcept {
  PyRef owner_ref = PyRef::steal(PyWeakref_NewRef(cursor, nullptr));
  if (!owner_ref) return -1;
  SessionError error;
  int rv = 1;
  bool open = false;
  {
    SessionLock s(conn);
    open = conn->async_copy == ASYNC_COPY_OUT || conn->async_copy == ASYNC_COPY_ENDED;
    bool input_read = false;
    while (conn->async_copy == ASYNC_COPY_OUT && rows.size() < out_chunk_size) {
      char* received = nullptr;
      // Only what has arrived: the socket is read once, when nothing complete is buffered.
      int n = ZRTCopyReceiveData(s.handle(), &received, 1);
      if (n > 0) {
        ZrtText row(received);
        rows.append(row.get(), static_cast<size_t>(n));
      } else if (n == 0 && !input_read && rows.empty()) {
        input_read = true;
        if (!ZRTConnectionForceRead(s.handle())) {
          s.fail(error, nullptr);
          break;
        }
      } else if (n == 0) {
        break;
      } else {
        // -1: the end of the data; -2: the library failed, and the results say why.
        conn->async_copy = ASYNC_COPY_ENDED;
      }
    }
    // The end is reported once the rows before it are handed over.
    if (!error && conn->async_copy == ASYNC_COPY_ENDED && rows.empty()) {
      await_copy_results(conn, owner_ref, ASYNC_READ);
      rv = 0;
    }
  }
  if (!open) return no_copy("TO");
  if (error) return raise_session_error(conn, cursor, error);
  return rv;
}

int engine_copy_put(connectionObject* conn, PyObject* cursor, const char* data, int length) noexcept {
  SessionError error;
  int flushed = -1;
  bool open = false;
  {
    SessionLock s(conn);
    open = conn->async_copy == ASYNC_COPY_IN;
    // The library grows its buffer to queue the data: the flush after it keeps memory flat.
    if (open && length > 0 && ZRTCopySendData(s.handle(), data, length) <= 0)
      s.fail(error, nullptr);
    else if (open && (flushed = ZRTConnectionFlush(s.handle())) < 0)
      s.fail(error, nullptr);
  }
  if (!open) return no_copy("FROM");
  if (error) return raise_session_error(conn, cursor, error);
  return flushed;
}

int engine_copy_end(connectionObject* conn, PyObject* cursor, const char* failure) noexcept {
  PyRef owner_ref = PyRef::steal(PyWeakref_NewRef(cursor, nullptr));
  if (!owner_ref) return -1;
  SessionError error;
  bool open = false;
  {
    SessionLock s(conn);
    open = conn->async_copy == ASYNC_COPY_IN;
    if (open && ZRTCopySendEnd(s.handle(), failure) <= 0)
      s.fail(error, nullptr);
    else if (open)
      await_copy_results(conn, owner_ref, ASYNC_WRITE);  // poll() flushes the end, then reads
  }
  if (!open) return no_copy("FROM");
  if (error) return raise_session_error(conn, cursor, error);
  return 0;
}
