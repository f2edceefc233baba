// The connection's client encoding: name cleaning, the lookup of the Python codec in the
// `encodings` table, the fast UTF-8/Latin-1 decoders, changing the encoding on the server (the
// `set_client_encoding` method), and the encode/decode helpers used for every text crossing
// between Python and the server. `encoding` and the codec functions always change together.
#include <cctype>
#include <cstring>

#include "connection/connection.h"
#include "engine/engine.h"
#include "log/mylog.h"
#include "module/error.h"
#include "module/module.h"

char* clear_encoding_name(const char* name) noexcept {
  char* out = static_cast<char*>(PyMem_Malloc(strlen(name) + 1));
  if (!out) {
    PyErr_NoMemory();
    return nullptr;
  }
  char* p = out;
  for (const char* s = name; *s; ++s)
    if (isascii(static_cast<unsigned char>(*s)) && isalnum(static_cast<unsigned char>(*s)))
      *p++ = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
  *p = '\0';
  return out;
}

PyObject* conn_encoding_to_codec(const char* name, char** cleaned) noexcept {
  char* clean = clear_encoding_name(name);
  if (!clean) return nullptr;
  PyObject* codec = PyDict_GetItemString(encodings, clean);  // borrowed
  if (!codec) {
    tv_raise(OperationalError, "no Python encoding for Quillora encoding '%s'", clean);
    PyMem_Free(clean);
    return nullptr;
  }
  Py_INCREF(codec);
  if (cleaned)
    *cleaned = clean;
  else
    PyMem_Free(clean);
  return codec;
}

void conn_set_fast_codec(connectionObject* conn) noexcept {
  if (conn->encoding && strcmp(conn->encoding, "UTF8") == 0)
    conn->fast_decoder = PyUnicode_DecodeUTF8;
  else if (conn->encoding && strcmp(conn->encoding, "LATIN1") == 0)
    conn->fast_decoder = PyUnicode_DecodeLatin1;
  else
    conn->fast_decoder = nullptr;
}

int conn_apply_encoding(connectionObject* conn, const char* name) noexcept {
  char* clean = nullptr;
  PyRef codec = PyRef::steal(conn_encoding_to_codec(name, &clean));
  if (!codec) return -1;
  PyRef codec_bytes = PyRef::steal(as_bytes_or_raise(codec.get()));
  if (!codec_bytes) {
    PyMem_Free(clean);
    return -1;
  }
  PyRef encoder = PyRef::steal(PyCodec_Encoder(PyBytes_AS_STRING(codec_bytes.get())));
  PyRef decoder = encoder ? PyRef::steal(PyCodec_Decoder(PyBytes_AS_STRING(codec_bytes.get()))) : PyRef();
  if (!decoder) {
    PyMem_Free(clean);
    return -1;
  }
  PyMem_Free(conn->encoding);
  conn->encoding = clean;
  Py_XSETREF(conn->codec_encoder, encoder.release());
  Py_XSETREF(conn->codec_decoder, decoder.release());
  conn_set_fast_codec(conn);
  return 0;
}

int conn_fetch_client_encoding(connectionObject* conn, ZRTConnection* vxconn) noexcept {
  const char* enc = ZRTConnectionGetParameterValue(vxconn, "client_encoding");
  if (!enc) {
    tv_raise(OperationalError, "server didn't return client encoding");
    return -1;
  }
  return conn_apply_encoding(conn, enc);
}

namespace {

// Sets the server back to the encoding the connection still decodes with, after the server
// accepted a new encoding that has no Python codec: otherwise the two sides would disagree and
// every non-ASCII text would be garbled in both directions. The pending exception is kept; a
// failure of the restoring SET is dropped in its favour.
void restore_server_encoding(connectionObject* conn) {
  if (!conn->encoding) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Copied because conn->encoding may only be read with the interpreter lock held.
  size_t size = strlen(conn->encoding) + 1;
  char* previous = static_cast<char*>(PyMem_Malloc(size));
  if (previous) {
    memcpy(previous, conn->encoding, size);
    int rv = conn_run_locked(conn, [conn, previous](PyThreadState** tstate) {
      int set = zrt_set_guc_locked(conn, "client_encoding", previous, tstate);
      if (set < 0 && conn->vxres) {
        ZRTResultFree(conn->vxres);
        conn->vxres = nullptr;
      }
      return set;
    });
    PyMem_Free(previous);
    if (rv < 0) {
      PyMem_Free(conn->pending_error);
      conn->pending_error = nullptr;
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

int conn_set_client_encoding(connectionObject* conn, const char* name) noexcept {
  char* clean = clear_encoding_name(name);
  if (!clean) return -1;
  if (conn->encoding && strcmp(clean, conn->encoding) == 0) {
    PyMem_Free(clean);
    return 0;
  }
  TVLOG(TVLOG_DEBUG3, "DEBUG3", "conn_set_client_encoding", "INFO", "self->encoding: %s\n",
        conn->encoding ? conn->encoding : "(null)");
  int rv = conn_run_locked(conn, [conn, clean](PyThreadState** tstate) {
    if (zrt_abort_locked(conn, tstate) < 0) return -1;
    return zrt_set_guc_locked(conn, "client_encoding", clean, tstate);
  });
  PyMem_Free(clean);
  if (rv < 0) {
    zrt_complete_error(conn);
    return -1;
  }
  if (conn_apply_encoding(conn, name) < 0) {
    restore_server_encoding(conn);
    return -1;
  }
  TVLOG(TVLOG_DEBUG2, "DEBUG1", "conn_set_client_encoding", "INFO", "self->encoding: encoding set to %s\n",
        conn->encoding);
  return 0;
}

PyObject* conn_bytes_to_text(connectionObject* conn, const char* str, Py_ssize_t len) noexcept {
  if (len < 0) len = static_cast<Py_ssize_t>(strlen(str));
  if (conn && conn->fast_decoder) return conn->fast_decoder(str, len, nullptr);
  if (conn && conn->codec_decoder) {
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(str, len));
    if (!bytes) return nullptr;
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(conn->codec_decoder, bytes.get(), nullptr));
    if (!result) return nullptr;
    PyObject* text = PyTuple_GetItem(result.get(), 0);
    Py_XINCREF(text);
    return text;
  }
  return PyUnicode_DecodeUTF8(str, len, nullptr);
}

PyObject* conn_chars_to_text(connectionObject* conn, const char* str) noexcept {
  return chars_to_text(str, conn ? conn->codec_decoder : nullptr);
}

PyObject* conn_text_to_bytes(connectionObject* conn, PyObject* text) noexcept {
  if (conn && conn->codec_encoder) {
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(conn->codec_encoder, text, nullptr));
    if (!result) return nullptr;
    PyObject* bytes = PyTuple_GetItem(result.get(), 0);
    if (!bytes) return nullptr;
    // The encodings table is public: a text-to-text codec must not reach the statement buffers.
    if (!PyBytes_Check(bytes))
      return tv_raise(PyExc_TypeError, "the codec of encoding '%s' returned %s, not bytes", conn->encoding,
                      Py_TYPE(bytes)->tp_name);
    Py_INCREF(bytes);
    return bytes;
  }
  return PyUnicode_AsUTF8String(text);
}

namespace {

PyObject* torva_conn_set_client_encoding(PyObject* self, PyObject* args) noexcept {
  auto* conn = reinterpret_cast<connectionObject*>(self);
  if (conn->closed > 0) return tv_raise(InterfaceError, "connection already closed");
  if (conn->async == 1) return tv_raise(ProgrammingError, "set_client_encoding cannot be used in asynchronous mode");
  if (conn->status == CONN_STATUS_PREPARED)
    return tv_raise(ProgrammingError, "%s cannot be used with a prepared two-phase transaction", "set_client_encoding");
  const char* encoding;
  if (!PyArg_ParseTuple(args, "s", &encoding)) return nullptr;
  if (conn_set_client_encoding(conn, encoding) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef connection_encoding_methods[] = {
    {"set_client_encoding", torva_conn_set_client_encoding, METH_VARARGS,
     "set_client_encoding(encoding) -- Set client encoding to ``encoding``."},
    {nullptr, nullptr, 0, nullptr},
};
