// The Xid type: validation of the XA parts, the sequence protocol, the text form
// "<format_id>_<base64 gtrid>_<base64 bqual>" and its inverse.
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>

#include "connection/xid.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"

namespace {

// Limit in bytes of UTF-8 for each of gtrid and bqual; check_part enforces it, which in turn
// bounds every text form this file produces.
constexpr Py_ssize_t max_part_length = 64;
// The longest text of an XA identifier: ten digits and two base64 parts of 64 bytes each.
constexpr Py_ssize_t max_text_length = 10 + 1 + 88 + 1 + 88;
// The standard base64 alphabet; it contains no '_', so split_text can cut a text form at
// underscores, and the index of a character in it is its 6-bit value.
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only valid for objects whose layout is xidObject, that is an Xid or a subclass.
xidObject* as_xid(PyObject* self) { return reinterpret_cast<xidObject*>(self); }

// Encodes three bytes at a time into four characters, and pads a short final group with '='. For
// example, "a" (0x61) gives v = 0x610000 and indices 24 and 16, so "YQ=="; an empty input gives an
// empty string.
std::string base64_encode(const char* data, Py_ssize_t length) {
  std::string out;
  // Reading through unsigned char keeps bytes above 127 from being sign-extended into the packed
  // 24 bits.
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (Py_ssize_t i = 0; i < length; i += 3) {
    unsigned v = p[i] << 16;
    if (i + 1 < length) v |= p[i + 1] << 8;
    if (i + 2 < length) v |= p[i + 2];
    out += base64_alphabet[(v >> 18) & 63];
    out += base64_alphabet[(v >> 12) & 63];
    out += i + 1 < length ? base64_alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < length ? base64_alphabet[v & 63] : '=';
  }
  return out;
}

// Gives the index of c in the alphabet, or -1. The NUL test is needed because strchr finds the
// terminator when c is 0, which would otherwise map NUL to 64.
int base64_value(char c) {
  const char* at = c ? strchr(base64_alphabet, c) : nullptr;
  return at ? static_cast<int>(at - base64_alphabet) : -1;
}

// Strict decoding (whole quads, padding only at the end); false on anything else.
bool base64_decode(const std::string& in, std::string* out) {
  // An empty input passes with nothing appended, so "" decodes to an empty part.
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    // Padding is honoured only in the final quad; '=' anywhere else maps to -1 in base64_value and
    // fails the check below.
    bool last = i + 4 == in.size();
    int a = base64_value(in[i]), b = base64_value(in[i + 1]);
    int c = base64_value(in[i + 2]), d = base64_value(in[i + 3]);
    bool pad2 = last && in[i + 2] == '=' && in[i + 3] == '=';
    bool pad1 = last && !pad2 && in[i + 3] == '=';
    // For example, "YQ==" sets pad2, so only a and b must be valid, and a single byte, 0x61, is
    // appended.
    if (a < 0 || b < 0 || (c < 0 && !pad2) || (d < 0 && !pad1 && !pad2)) return false;
    // Padding positions contribute zero bits.
    unsigned v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
    *out += static_cast<char>(v >> 16);
    if (!pad2) *out += static_cast<char>((v >> 8) & 0xff);
    if (!pad1 && !pad2) *out += static_cast<char>(v & 0xff);
  }
  return true;
}

// Checks one XA part: at most 64 bytes in UTF-8, each a printable ASCII character.
int check_part(PyObject* part, const char* name) {
  Py_ssize_t length;
  // The length counts UTF-8 bytes, not characters. Every non-ASCII character encodes to bytes
  // above 126, so the loop below rejects it as well.
  const char* bytes = PyUnicode_AsUTF8AndSize(part, &length);
  if (!bytes) return -1;
  if (length > max_part_length) {
    tv_raise(PyExc_ValueError, "%s must be a string no longer than 64 characters", name);
    return -1;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 32 || c > 126) {
      tv_raise(PyExc_ValueError, "%s must contain only printable characters.", name);
      return -1;
    }
  }
  return 0;
}

PyObject* xid_alloc(PyTypeObject* type) { return type->tp_alloc(type, 0); }

// An XA identifier of `type` from validated parts; new reference or null.
PyObject* xid_make(PyTypeObject* type, int format_id, PyObject* gtrid, PyObject* bqual) {
  // format_id arrives as a C int, so its upper bound is the int range and only negative values
  // need rejecting here.
  if (format_id < 0) return tv_raise(PyExc_ValueError, "format_id must be a non-negative 32-bit integer");
  if (check_part(gtrid, "gtrid") < 0 || check_part(bqual, "bqual") < 0) return nullptr;
  // PyRef drops the half-built object on any early return below.
  PyRef self = PyRef::steal(xid_alloc(type));
  if (!self) return nullptr;
  xidObject* xid = as_xid(self.get());
  // The parts were checked before allocation, so a failure here can only come from creating the
  // int.
  if (!(xid->format_id = PyLong_FromLong(format_id))) return nullptr;
  Py_INCREF(gtrid);
  xid->gtrid = gtrid;
  Py_INCREF(bqual);
  xid->bqual = bqual;
  return self.release();
}

// The constructor: "iUU" demands an int and two str objects. The XA checks live in xid_make, so
// parsed texts obey the same rules.
PyObject* xid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"format_id", "gtrid", "bqual", nullptr};
  int format_id;
  PyObject *gtrid, *bqual;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iUU", const_cast<char**>(kwlist), &format_id, &gtrid, &bqual))
    return nullptr;
  return xid_make(type, format_id, gtrid, bqual);
}

// Splits "<digits>_<part>_<part>" (parts without underscores); false when the text has another form.
bool split_text(const std::string& s, long* format_id, std::string* gtrid, std::string* bqual) {
  // The prefix before the first '_' must be a non-empty run of decimal digits.
  size_t first = s.find('_');
  if (first == 0 || first == std::string::npos) return false;
  long value = 0;
  for (size_t i = 0; i < first; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
    // The check runs after each digit, so value never passes the 32-bit signed maximum. Leading
    // zeros are accepted, so "007" reads as 7.
    if (value > 2147483647L) return false;
  }
  size_t second = s.find('_', first + 1);
  // The text must have exactly two underscores; a third anywhere means it is not in XA form. Parts
  // may be empty: "42__" yields 42 with two empty parts.
  if (second == std::string::npos || s.find('_', second + 1) != std::string::npos) return false;
  *format_id = value;
  *gtrid = s.substr(first + 1, second - first - 1);
  *bqual = s.substr(second + 1);
  return true;
}

// The XA identifier encoded in a text (str), or null (with no exception) when it holds none.
PyObject* parse_xa_text(PyObject* text) {
  Py_ssize_t length;
  const char* chars = PyUnicode_AsUTF8AndSize(text, &length);
  // A str that cannot be encoded to UTF-8, such as one with lone surrogates, is simply not in XA
  // form, so the error is dropped.
  if (!chars) {
    PyErr_Clear();
    return nullptr;
  }
  // A longer text cannot come from valid parts, so it is not in XA form; the check also bounds the
  // work below.
  if (length > max_text_length) return nullptr;
  long format_id;
  std::string gtrid64, bqual64, gtrid, bqual;
  if (!split_text(std::string(chars, static_cast<size_t>(length)), &format_id, &gtrid64, &bqual64) ||
      !base64_decode(gtrid64, &gtrid) || !base64_decode(bqual64, &bqual))
    return nullptr;
  // "replace" turns invalid UTF-8 into U+FFFD. check_part then rejects that character as
  // non-ASCII, so such a text falls back to the unparsed form.
  PyRef g = PyRef::steal(PyUnicode_DecodeUTF8(gtrid.data(), static_cast<Py_ssize_t>(gtrid.size()), "replace"));
  PyRef b = PyRef::steal(PyUnicode_DecodeUTF8(bqual.data(), static_cast<Py_ssize_t>(bqual.size()), "replace"));
  PyObject* xid = g && b ? xid_make(&xidType, static_cast<int>(format_id), g.get(), b.get()) : nullptr;
  // Every failure, whether validation or allocation, is cleared, because the caller reads null as
  // meaning the text is not in XA form.
  if (!xid) PyErr_Clear();
  return xid;
}

// A fixed length of 3 makes the object unpack as (format_id, gtrid, bqual), and Python uses it to
// turn negative indices into positive ones.
Py_ssize_t xid_len(PyObject*) noexcept { return 3; }

PyObject* xid_getitem(PyObject* self, Py_ssize_t i) noexcept {
  xidObject* xid = as_xid(self);  // negative indices arrive already counted from the end
  PyObject* item;
  switch (i) {
    case 0: item = xid->format_id; break;
    case 1: item = xid->gtrid; break;
    case 2: item = xid->bqual; break;
    default: PyErr_SetString(PyExc_IndexError, "index out of range"); return nullptr;
  }
  // An unparsed identifier leaves format_id and bqual null, and both read as None.
  if (!item) item = Py_None;
  Py_INCREF(item);
  return item;
}

// str() gives the transaction text that is sent to the server.
PyObject* xid_str(PyObject* self) noexcept { return xid_text_form(as_xid(self)); }

PyObject* xid_repr(PyObject* self) noexcept {
  xidObject* xid = as_xid(self);
  PyObject* none = Py_None;
  // An unparsed identifier shows only its whole text.
  if (!xid->format_id) return PyUnicode_FromFormat("<Xid: %R (unparsed)>", xid->gtrid ? xid->gtrid : none);
  return PyUnicode_FromFormat("<Xid: (%R, %R, %R)>", xid->format_id, xid->gtrid ? xid->gtrid : none,
                              xid->bqual ? xid->bqual : none);
}

// A static method, so there is no self; the type of the argument is checked by xid_parse_text.
PyObject* xid_from_string(PyObject*, PyObject* args) noexcept {
  PyObject* s;
  if (!PyArg_ParseTuple(args, "O", &s)) return nullptr;
  return xid_parse_text(s);
}

// Lists every owned object field; the deallocator releases each one listed.
constexpr Py_ssize_t xid_owned[] = {
    TV_OWNED(xidObject, format_id), TV_OWNED(xidObject, gtrid), TV_OWNED(xidObject, bqual),
    TV_OWNED(xidObject, prepared),  TV_OWNED(xidObject, owner), TV_OWNED(xidObject, database),
};
static_assert(tv_distinct_fields(xid_owned), "a field listed twice");

void xid_dealloc(PyObject* self) noexcept {
  tv_clear_fields(self, xid_owned);
  Py_TYPE(self)->tp_free(self);
}

// The slots are positional: only sq_length and sq_item are filled, which is enough for len(),
// indexing and unpacking.
PySequenceMethods xid_sequence = {xid_len, nullptr, nullptr, xid_getitem, nullptr,
                                  nullptr, nullptr, nullptr, nullptr,     nullptr};

PyMethodDef xid_methods[] = {
    {"from_string", xid_from_string, METH_VARARGS | METH_STATIC,
     "Create a `!Xid` object from a string representation. Static method.\n\n"
     "If *s* is a Quillora transaction ID produced by a XA transaction,\n"
     "the returned object will have `format_id`, `gtrid`, `bqual` set to\n"
     "the values of the preparing XA id.\n"
     "Otherwise only the `!gtrid` is populated with the unparsed string.\n"
     "The operation is the inverse of the one performed by `!str(xid)`."},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT reads a null field as None, and READONLY forbids assigning any of these attributes from
// Python.
#define XID_MEMBER(name, doc) TV_MEMBER(xidObject, #name, T_OBJECT, name, READONLY, doc)

PyMemberDef xid_members[] = {
    XID_MEMBER(format_id,
               "Format ID in a XA transaction.\n\nA non-negative 32 bit integer.\n"
               "`!None` if the transaction doesn't follow the XA standard."),
    XID_MEMBER(gtrid,
               "Global transaction ID in a XA transaction.\n\nIf the transaction doesn't follow the XA standard, "
               "it is the plain\n*transaction ID* used in the server commands."),
    XID_MEMBER(bqual,
               "Branch qualifier of the transaction.\n\nIn a XA transaction every resource participating to a "
               "transaction\nreceives a distinct branch qualifier.\n"
               "`!None` if the transaction doesn't follow the XA standard."),
    XID_MEMBER(prepared, "Timestamp (with timezone) in which a recovered transaction was prepared."),
    XID_MEMBER(owner, "Name of the user who prepared a recovered transaction."),
    XID_MEMBER(database, "Database the recovered transaction belongs to."),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot xid_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(xid_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(xid_repr)},
    {Py_tp_str, reinterpret_cast<void*>(xid_str)},
    {Py_tp_doc,
     const_cast<char*>(
         "A transaction identifier used for two-phase commit.\n\nUsually returned by the connection methods "
         "`~connection.xid()` and\n`~connection.tpc_recover()`.\n`!Xid` instances can be unpacked as a 3-item "
         "tuples containing the items\n:samp:`({format_id},{gtrid},{bqual})`.\nThe `!str()` of the object "
         "returns the *transaction ID* used\nin the commands sent to the server.\n\nSee :ref:`tpc` for an "
         "introduction.")},
    {Py_tp_methods, xid_methods},
    {Py_tp_members, xid_members},
    {Py_tp_new, reinterpret_cast<void*>(xid_new)},
    {0, nullptr},
};

// Not garbage-collected: the fields hold texts, numbers and a timestamp, never a container.
const TypeSpec xid_spec = {"torvane2.extensions.Xid",
                           sizeof(xidObject),
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                           xid_slots,
                           0,
                           &xid_sequence};

}  // namespace

// Any str without a NUL yields an Xid: in XA form when parse_xa_text accepts it, otherwise holding
// the whole text.
PyObject* xid_parse_text(PyObject* text) noexcept {
  if (!PyUnicode_Check(text))
    return tv_raise(PyExc_TypeError, "not a valid transaction id: expected str, got %s", Py_TYPE(text)->tp_name);
  // The server would read the text only up to a NUL: another transaction's id.
  Py_ssize_t nul = PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1);
  // -2 is the error return of PyUnicode_FindChar; -1 means no NUL was found.
  if (nul == -2) return nullptr;
  if (nul >= 0) return tv_raise(PyExc_ValueError, "the transaction id contains a NUL byte");
  if (PyObject* xid = parse_xa_text(text)) return xid;
  // In the fallback only gtrid is set, so format_id and bqual stay null and every other function
  // treats the object as unparsed.
  PyObject* xid = xid_alloc(&xidType);
  if (!xid) return nullptr;
  Py_INCREF(text);
  as_xid(xid)->gtrid = text;
  return xid;
}

PyObject* xid_text_form(xidObject* xid) noexcept {
  // An unparsed identifier returns its stored text unchanged, so from_string and str round-trip
  // it.
  if (!xid->format_id) {
    PyObject* text = xid->gtrid ? xid->gtrid : Py_None;
    Py_INCREF(text);
    return text;
  }
  Py_ssize_t glen, blen;
  const char* g = PyUnicode_AsUTF8AndSize(xid->gtrid, &glen);
  const char* b = g ? PyUnicode_AsUTF8AndSize(xid->bqual, &blen) : nullptr;
  if (!b) return nullptr;
  // For example, Xid(42, "a", "b") gives "42_YQ==_Yg==", and parse_xa_text decodes that back to
  // the same three values.
  std::string g64 = base64_encode(g, glen), b64 = base64_encode(b, blen);
  // %S formats format_id with str(), which gives its decimal digits.
  return PyUnicode_FromFormat("%S_%s_%s", xid->format_id, g64.c_str(), b64.c_str());
}

PyTypeObject xidType;

int xid_setup_types(PyObject* module) noexcept { return tv_type_add(module, "Xid", &xidType, xid_spec); }
