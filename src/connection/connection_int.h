// Declarations shared by the connection's own sources: the set-up of a new record, password
// masking, and the methods and attributes listed in the type's tables (connection_type.cpp).
#pragma once

#include <Python.h>

#include "core/globals.h"
#include "core/records.h"
#include "engine/require.h"

inline connectionObject* as_conn(PyObject* self) noexcept { return reinterpret_cast<connectionObject*>(self); }

// Stores the masked connection string, creates the lists and registries, then connects; 0 or -1.
int connection_setup(connectionObject* conn, const char* dsn, long async) noexcept;
// Displayable copy of a connection string with any password replaced by "xxx" (PyMem), or null.
char* mask_dsn_password(const char* dsn) noexcept;

// Transaction methods and attributes (transaction.cpp).
PyObject* torva_conn_commit(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_rollback(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_enter(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_exit(PyObject* self, PyObject* args) noexcept;
PyObject* torva_conn_set_session(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_conn_set_isolation_level(PyObject* self, PyObject* args) noexcept;
PyObject* torva_conn_reset(PyObject* self, PyObject*) noexcept;
PyObject* get_autocommit(PyObject* self, void*) noexcept;
int set_autocommit(PyObject* self, PyObject* value, void*) noexcept;
PyObject* get_isolation_level(PyObject* self, void*) noexcept;
int set_isolation_level(PyObject* self, PyObject* value, void*) noexcept;
PyObject* get_readonly(PyObject* self, void*) noexcept;
int set_readonly(PyObject* self, PyObject* value, void*) noexcept;
PyObject* get_deferrable(PyObject* self, void*) noexcept;
int set_deferrable(PyObject* self, PyObject* value, void*) noexcept;

// The non-blocking methods (connection_async.cpp).
PyObject* torva_conn_poll(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_poll_idle(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* torva_conn_fileno(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_isexecuting(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_cancel(PyObject* self, PyObject*) noexcept;

// The client encoding method (encoding.cpp).
PyObject* torva_conn_set_client_encoding(PyObject* self, PyObject* args) noexcept;

// Connection information methods and attributes, and the ConnectionInfo type (connection_info.cpp).
PyObject* torva_conn_get_transaction_status(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_get_parameter_status(PyObject* self, PyObject* args) noexcept;
PyObject* torva_conn_get_dsn_parameters(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_get_backend_pid(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_get_native_connection(PyObject* self, PyObject*) noexcept;
PyObject* connection_get_info(PyObject* self, void*) noexcept;
PyObject* connection_get_vxconn_ptr(PyObject* self, void*) noexcept;
int connection_info_setup_type(PyObject* module) noexcept;

// The Notify type (notify.cpp).
int notify_setup_type(PyObject* module) noexcept;

// Two-phase commit methods (tpc.cpp).
PyObject* torva_conn_xid(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* torva_conn_tpc_begin(PyObject* self, PyObject* args) noexcept;
PyObject* torva_conn_tpc_prepare(PyObject* self, PyObject*) noexcept;
PyObject* torva_conn_tpc_commit(PyObject* self, PyObject* args) noexcept;
PyObject* torva_conn_tpc_rollback(PyObject* self, PyObject* args) noexcept;
PyObject* torva_conn_tpc_recover(PyObject* self, PyObject*) noexcept;
