// Typecasting of result text to Python values: the typecaster type, the global registries and
// the built-in casters. Typecasters are immutable once made; registries map an OID (Python int)
// to a typecaster and only grow or have entries replaced.
#pragma once

#include <Python.h>

struct connectionObject;

// What a conversion reads besides the value's text, given by the cursor reading the values (which
// this layer does not know), or made for a typecaster called from Python without one.
struct CastContext {
  PyObject* cursor;                 // handed to Python conversions as their second argument; null: None
  connectionObject* connection;     // its encoding decodes text; null: UTF-8
  PyObject* const* tzinfo_factory;  // the cursor's factory field, read at each use; null: the default factory
  PyObject** typecaster;            // where the typecaster being applied is recorded while it runs
  PyObject** string_types;          // the cursor's own registry field (register_type makes it); null: none
};

// Native conversion: the value's text (null for SQL NULL), its length in bytes (the text need not
// be followed by a zero byte) and the context of the conversion. Returns a new reference, or
// nullptr with an exception set.
typedef PyObject* (*cast_function)(const char* s, Py_ssize_t len, const CastContext* ctx);

extern PyObject* string_types;  // global oid -> typecaster for text results
// Global oid -> typecaster for binary results. Published with the connection's and the cursor's for
// users to fill, but nothing reads any of them yet: every column is cast through string_types, binary
// ones too (a cursor declared BINARY), since casters are not told a result's format. The binary rows
// a statement asks for itself are read by the built-in conversions of typecast_binary_caster, chosen
// from the column's string_types caster, so that a caster registered there keeps its text.
extern PyObject* binary_types;
extern PyObject* typecast_default;

// Readies the typecaster and chunk types; 0 or -1.
int typecast_types_ready() noexcept;
// Installs the built-in typecasters and publishes string_types/binary_types; 0 or -1.
int typecast_init(PyObject* module) noexcept;
// Converts one value (s null for SQL NULL) with a typecaster; new reference or nullptr. Records
// `caster` in *ctx->typecaster while the conversion runs.
PyObject* typecast_cast(PyObject* caster, const char* s, Py_ssize_t len, const CastContext* ctx) noexcept;

// A typecaster readied for a run of values (a fetch readies each column's once per batch of rows):
// a built-in conversion, an array's too when its elements' conversion is built-in, is called
// straight; a Python conversion through typecast_cast.
struct ReadyCast {
  PyObject* caster;      // borrowed
  cast_function direct;  // the built-in conversion, or null
  bool acyclic;          // every value it gives can never be part of a reference cycle
};
ReadyCast typecast_ready(PyObject* caster) noexcept;
// Converts one value (s null for SQL NULL) as typecast_cast does; new reference or nullptr.
inline PyObject* typecast_apply(const ReadyCast& cast, const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!cast.direct) return typecast_cast(cast.caster, s, len, ctx);
  if (!s) Py_RETURN_NONE;  // what every built-in conversion gives for NULL
  // An array conversion reads its element typecaster from the one recorded as being applied.
  PyObject* outer = *ctx->typecaster;
  *ctx->typecaster = cast.caster;
  PyObject* value = cast.direct(s, len, ctx);
  *ctx->typecaster = outer;
  return value;
}

// True for a value that can never be part of a reference cycle, which the garbage collector need
// not track a container of: an object of a type the collector ignores, a tuple it does not
// track, or a memoryview over a decoded bytea chunk (which refers to nothing).
bool typecast_never_cyclic(PyObject* v) noexcept;

// The typecaster for a type oid (Python int): the cursor's registry, the connection's (either may
// be null), then the global one, else the default (borrowed reference; null with an exception on
// failure).
PyObject* typecast_lookup(PyObject* cursor_types, PyObject* connection_types, PyObject* oid) noexcept;
// Fills *ctx with the conversion context of obj when it is a cursor; false when it is not.
using CursorContext = bool (*)(PyObject* obj, CastContext* ctx);
// A cursor given from Python (caster(value, cursor), register_type(caster, cursor)) is read through
// this function, which the cursor layer installs when the module initializes.
void typecast_set_cursor_context(CursorContext context) noexcept;
extern PyObject* typecast_binary_default;  // the built-in "BINARY" typecaster
// The built-in typecaster of the binary form of `type` values that gives what `caster` gives for
// their text, or null (no exception) when there is none: a caster of the program's, or a type
// whose binary form gives a different value (float4, timestamptz) or is not read here. Borrowed.
PyObject* typecast_binary_caster(PyObject* caster, unsigned type) noexcept;

// Module functions new_type, new_array_type and register_type with their documentation.
PyObject* torva_new_type(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_new_array_type(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_register_type(PyObject* self, PyObject* args) noexcept;
extern const char torva_new_type_doc[];
extern const char torva_new_array_type_doc[];
extern const char torva_register_type_doc[];
