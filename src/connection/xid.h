// Transaction identifiers of two-phase commit: the Xid type, its text form sent to the server and
// the parsing of texts reported by the server.
#pragma once

#include <Python.h>

struct xidObject {
  PyObject_HEAD
  PyObject* format_id;  // int, or null for an identifier not in XA form
  PyObject* gtrid;      // str; the whole text for an identifier not in XA form
  PyObject* bqual;      // str, or null for an identifier not in XA form
  PyObject* prepared;   // set by tpc_recover
  PyObject* owner;
  PyObject* database;
};

extern PyTypeObject xidType;

// Readies the Xid type and publishes it on the module; 0 or -1.
int xid_setup_types(PyObject* module) noexcept;
// A new Xid from a transaction text; an unparsed Xid when the text is not in XA form. New
// reference, or null with TypeError for anything but a str and ValueError for a text holding a NUL.
PyObject* xid_parse_text(PyObject* text) noexcept;
// The transaction text of an Xid (str). New reference.
PyObject* xid_text_form(xidObject* xid) noexcept;
