// Text helpers: string copies, bytes from text, server text to str, and the client-encoding codecs
// of a connection.
#include "core/text.h"

#include <cctype>
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"

// Copies the terminator too. Returns null with MemoryError set when allocation fails; s must not
// be null.
char* tv_strdup(const char* s) noexcept {
  size_t n = strlen(s) + 1;
  char* copy = static_cast<char*>(PyMem_Malloc(n));
  if (!copy) {
    PyErr_NoMemory();
    return nullptr;
  }
  memcpy(copy, s, n);
  return copy;
}

// A null argument passes through, so a failed call can be wrapped directly and its exception kept.
// Text always becomes UTF-8 here, whatever the connection's encoding.
PyObject* as_bytes_or_raise(PyObject* obj) noexcept {
  if (!obj) return nullptr;
  if (PyUnicode_Check(obj)) return PyUnicode_AsUTF8String(obj);
  if (PyBytes_Check(obj)) {
    Py_INCREF(obj);
    return obj;
  }
  return tv_raise(PyExc_TypeError, "Expected bytes or unicode string, got %s instead", Py_TYPE(obj)->tp_name);
}

// The decoder follows the codec protocol: called with the bytes and "replace", it returns a (text,
// length consumed) tuple, and item 0 is taken.
PyObject* chars_to_text(const char* text, PyObject* decoder) noexcept {
  if (!text) Py_RETURN_NONE;
  if (!decoder) return PyUnicode_DecodeASCII(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
  PyRef bytes = PyRef::steal(PyBytes_FromString(text));
  if (!bytes) return nullptr;
  PyRef result = PyRef::steal(PyObject_CallFunction(decoder, "Os", bytes.get(), "replace"));
  if (!result) return nullptr;
  // PyTuple_GetItem returns a borrowed item, or null with an error when the result is no tuple;
  // the item gets its own reference before being returned.
  PyObject* out = PyTuple_GetItem(result.get(), 0);
  Py_XINCREF(out);
  return out;
}

// Keeps only ASCII letters and digits, upper-cased: "utf-8" becomes "UTF8" and "latin_1" becomes
// "LATIN1". The output is never longer than the input, so strlen + 1 bytes are enough.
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
  // The encodings dict is keyed by cleaned names. A missing key yields null with no exception set,
  // hence the explicit OperationalError.
  PyObject* codec = PyDict_GetItemString(encodings, clean);  // borrowed
  if (!codec) {
    tv_raise(OperationalError, "no Python encoding for Quillora encoding '%s'", clean);
    PyMem_Free(clean);
    return nullptr;
  }
  Py_INCREF(codec);
  // When cleaned is given, the caller owns the name and frees it with PyMem_Free.
  if (cleaned)
    *cleaned = clean;
  else
    PyMem_Free(clean);
  return codec;
}

namespace {

// The UTF-8, Latin-1 or ASCII codec functions that skip the codec machinery, when the connection's
// Python codec (named by the encodings table, which applications may change) is one of those: the
// functions those codecs call, with the same strict errors. A standard codec name always finds the
// standard codec, whatever search functions were registered after it.
void conn_set_fast_codec(connectionObject* conn, const char* codec) {
  static const struct {
    const char* codec;
    fast_decoder_fn decoder;
    fast_encoder_fn encoder;
  } fast[] = {
      {"utf_8", PyUnicode_DecodeUTF8, PyUnicode_AsUTF8String},
      {"iso8859_1", PyUnicode_DecodeLatin1, PyUnicode_AsLatin1String},
      {"ascii", PyUnicode_DecodeASCII, PyUnicode_AsASCIIString},
  };
  // Cleared first, so a codec outside the table drops the fast path of an earlier encoding. Names
  // must match exactly: "utf_8" matches, "utf-8" does not.
  conn->fast_decoder = nullptr;
  conn->fast_encoder = nullptr;
  for (const auto& f : fast) {
    if (strcmp(codec, f.codec) == 0) {
      conn->fast_decoder = f.decoder;
      conn->fast_encoder = f.encoder;
    }
  }
}

}  // namespace

int conn_apply_encoding(connectionObject* conn, const char* name) noexcept {
  char* clean = nullptr;
  PyRef codec = PyRef::steal(conn_encoding_to_codec(name, &clean));
  if (!codec) return -1;
  // The codec value from the encodings dict may be str or bytes; this gives its C name.
  PyRef codec_bytes = PyRef::steal(as_bytes_or_raise(codec.get()));
  if (!codec_bytes) {
    PyMem_Free(clean);
    return -1;
  }
  PyRef encoder = PyRef::steal(PyCodec_Encoder(PyBytes_AS_STRING(codec_bytes.get())));
  // The decoder is looked up only when the encoder was found; either failure leaves decoder null
  // with the codec lookup's exception set.
  PyRef decoder = encoder ? PyRef::steal(PyCodec_Decoder(PyBytes_AS_STRING(codec_bytes.get()))) : PyRef();
  if (!decoder) {
    PyMem_Free(clean);
    return -1;
  }
  // The connection is changed only after every lookup succeeded, so a failure keeps the previous
  // encoding and codecs together.
  PyMem_Free(conn->encoding);
  conn->encoding = clean;
  Py_XSETREF(conn->codec_encoder, encoder.release());
  Py_XSETREF(conn->codec_decoder, decoder.release());
  conn_set_fast_codec(conn, PyBytes_AS_STRING(codec_bytes.get()));
  return 0;
}

PyObject* conn_bytes_to_text(connectionObject* conn, const char* str, Py_ssize_t len) noexcept {
  // A negative len means str is NUL-terminated.
  if (len < 0) len = static_cast<Py_ssize_t>(strlen(str));
  // Decoding is strict: invalid bytes raise instead of being replaced. The same holds for the
  // UTF-8 fallback used when no codec is set.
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
  // Unlike conn_bytes_to_text, undecodable bytes are replaced here. A null str still goes to
  // chars_to_text, which returns None.
  if (str && conn && conn->fast_decoder)
    return conn->fast_decoder(str, static_cast<Py_ssize_t>(strlen(str)), "replace");
  return chars_to_text(str, conn ? conn->codec_decoder : nullptr);
}

PyObject* conn_text_to_bytes(connectionObject* conn, PyObject* text) noexcept {
  // The fast encoder is used only for str. Anything else goes to the codec or to
  // PyUnicode_AsUTF8String.
  if (conn && conn->fast_encoder && PyUnicode_Check(text)) return conn->fast_encoder(text);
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
  // With no codec on the connection, text is sent as UTF-8; a non-str argument raises TypeError
  // here.
  return PyUnicode_AsUTF8String(text);
}
