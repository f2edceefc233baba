// Large-object exchanges. Each runs its client library calls in one stretch with the connection's
// mutex held and the interpreter lock released; what a failure leaves behind (the library's
// message) is copied before the mutex is released and raised afterwards.
#include "engine/large_objects.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "module/error.h"
#include "module/module.h"

namespace {

constexpr int server_read = 0x40000;
constexpr int server_write = 0x20000;
// The library counts bytes in an int: longer reads and writes are made in pieces.
constexpr size_t max_piece = size_t{1} << 30;
// Reads asking for more than this are first bounded by what the object holds.
constexpr Py_ssize_t measure_above = Py_ssize_t{1} << 24;

// The failure of an exchange, recorded under the mutex.
struct LobFailure {
  enum Kind { none, library, command, closed, broken, no_memory } kind = none;
  std::string text;   // the library's message for `library`
  bool bad = false;   // the session reported a broken connection
};

// Copies the library's last message; runs under the mutex, without the interpreter lock.
void record_library_error(connectionObject* conn, LobFailure& failure) noexcept {
  failure.kind = LobFailure::library;
  failure.bad = ZRTConnectionGetStatus(conn->vxconn) == ZRT_CONNECTION_BAD;
  try {
    const char* message = ZRTConnectionGetLastError(conn->vxconn);
    failure.text = message ? message : "";
  } catch (...) {
    failure.text.clear();
  }
}

int raise_failure(connectionObject* conn, const LobFailure& failure) {
  switch (failure.kind) {
    case LobFailure::none: return 0;
    case LobFailure::closed: PyErr_SetString(InterfaceError, "connection already closed"); break;
    case LobFailure::broken: PyErr_SetString(OperationalError, "the connection is broken"); break;
    case LobFailure::no_memory: PyErr_NoMemory(); break;
    case LobFailure::command: zrt_complete_error(conn); break;
    case LobFailure::library: {
      if (failure.bad) conn->closed = 2;
      if (failure.text.empty()) {
        PyErr_SetString(OperationalError, "unknown error");
        break;
      }
      PyRef message = PyRef::steal(chars_to_text(failure.text.c_str(), conn->codec_decoder));
      if (message) PyErr_SetObject(OperationalError, message.get());
      break;
    }
  }
  return -1;
}

// Runs body(failure, tstate) under the mutex when the session is open (a connection closed
// meanwhile fails with InterfaceError), then raises what it recorded.
template <typename Body>
int run_exchange(connectionObject* conn, Body&& body) {
  LobFailure failure;
  conn_run_locked(
      conn,
      [&](PyThreadState** tstate) {
        if (!conn->vxconn)
          failure.kind = LobFailure::closed;
        else
          body(failure, tstate);
        return 0;
      },
      true);
  return raise_failure(conn, failure);
}

// Opens a transaction unless one is open (or the connection is in autocommit).
bool begin_if_needed(connectionObject* conn, LobFailure& failure, PyThreadState** tstate) {
  if (zrt_begin_locked(conn, tstate) == 0) return true;
  failure.kind = LobFailure::command;
  return false;
}

// Imports a client file; an import that fails after the object was created (a file that cannot
// be read to its end) is rolled back to a savepoint, so no partial object stays in the
// transaction. 0 on failure.
ZRTOid import_file(connectionObject* conn, const char* filename, LobFailure& failure, PyThreadState** tstate) {
  if (zrt_execute_command_locked(conn, "SAVEPOINT torvane_lo_import", tstate) < 0) {
    failure.kind = LobFailure::command;
    return 0;
  }
  ZRTOid oid = ZRTLobImport(conn->vxconn, filename);
  if (oid == 0) {
    record_library_error(conn, failure);
    if (zrt_execute_command_locked(conn, "ROLLBACK TO SAVEPOINT torvane_lo_import", tstate) < 0) return 0;
  }
  if (zrt_execute_command_locked(conn, "RELEASE SAVEPOINT torvane_lo_import", tstate) < 0 && oid != 0) {
    failure.kind = LobFailure::command;
    return 0;
  }
  return oid;
}

// Closes the descriptor if it still belongs to the current transaction (step shared by close,
// unlink and deallocation); a descriptor of an ended transaction died with it.
void close_descriptor(connectionObject* conn, LobDescriptor* lob, LobFailure& failure) {
  if (conn->closed == 2) {
    failure.kind = LobFailure::broken;
    return;
  }
  if (conn->autocommit || lob->txn_mark != conn->txn_mark || lob->fd == -1) return;
  int rv = ZRTLobClose(conn->vxconn, lob->fd);
  lob->fd = -1;
  if (rv < 0) record_library_error(conn, failure);
}

int64_t seek_locked(connectionObject* conn, int fd, int64_t offset, int whence) {
  if (lob_has_64bit_api(conn)) return ZRTLobSeek64(conn->vxconn, fd, offset, whence);
  return ZRTLobSeek(conn->vxconn, fd, static_cast<int>(offset), whence);
}

int64_t tell_locked(connectionObject* conn, int fd) {
  if (lob_has_64bit_api(conn)) return ZRTLobTell64(conn->vxconn, fd);
  return ZRTLobTell(conn->vxconn, fd);
}

}  // namespace

int lob_open(connectionObject* conn, ZRTOid* oid, int* mode_flags, ZRTOid new_oid, const char* new_file,
             LobDescriptor* lob) noexcept {
  return run_exchange(conn, [&](LobFailure& failure, PyThreadState** tstate) {
    if (!begin_if_needed(conn, failure, tstate)) return;
    lob->txn_mark = conn->txn_mark;
    ZRTOid id = *oid;
    int flags = *mode_flags;
    if (id == 0) {
      if (new_file)
        id = import_file(conn, new_file, failure, tstate);
      else if (new_oid != 0)
        id = ZRTLobCreate(conn->vxconn, new_oid);
      else
        id = ZRTLobCreat(conn->vxconn, server_read | server_write);
      if (id == 0) {
        if (failure.kind == LobFailure::none) record_library_error(conn, failure);
        return;
      }
      flags = (flags & ~LOB_MODE_READ) | LOB_MODE_WRITE;
    }
    if (flags & (LOB_MODE_READ | LOB_MODE_WRITE)) {
      int server_mode = (flags & LOB_MODE_READ ? server_read : 0) | (flags & LOB_MODE_WRITE ? server_write : 0);
      int fd = ZRTLobOpen(conn->vxconn, id, server_mode);
      if (fd < 0) {
        record_library_error(conn, failure);
        return;
      }
      lob->fd = fd;
    }
    *oid = id;
    *mode_flags = flags;
  });
}

int lob_close(connectionObject* conn, LobDescriptor* lob) noexcept {
  LobFailure failure;
  conn_run_locked(conn, [&](PyThreadState**) {
    if (conn->vxconn) close_descriptor(conn, lob, failure);  // no session: the descriptor is gone
    return 0;
  });
  return raise_failure(conn, failure);
}

int lob_unlink(connectionObject* conn, LobDescriptor* lob, ZRTOid oid) noexcept {
  return run_exchange(conn, [&](LobFailure& failure, PyThreadState** tstate) {
    if (!begin_if_needed(conn, failure, tstate)) return;
    close_descriptor(conn, lob, failure);
    if (failure.kind == LobFailure::none && ZRTLobUnlink(conn->vxconn, oid) < 0) record_library_error(conn, failure);
  });
}

int lob_export(connectionObject* conn, ZRTOid oid, const char* filename) noexcept {
  return run_exchange(conn, [&](LobFailure& failure, PyThreadState** tstate) {
    if (!begin_if_needed(conn, failure, tstate)) return;
    if (ZRTLobExport(conn->vxconn, oid, filename) < 0) record_library_error(conn, failure);
  });
}

Py_ssize_t lob_read(connectionObject* conn, int fd, Py_ssize_t size, char** out) noexcept {
  Py_ssize_t count = 0;
  *out = nullptr;
  int rv = run_exchange(conn, [&](LobFailure& failure, PyThreadState**) {
    if (size < 0 || size > measure_above) {
      // The rest of the object bounds the buffer.
      int64_t here = tell_locked(conn, fd);
      int64_t end = here < 0 ? -1 : seek_locked(conn, fd, 0, 2);
      if (end < 0 || seek_locked(conn, fd, here, 0) < 0) {
        record_library_error(conn, failure);
        return;
      }
      int64_t rest = std::max<int64_t>(end - here, 0);
      if (size < 0 || size > rest) size = static_cast<Py_ssize_t>(rest);
    }
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
      failure.kind = LobFailure::no_memory;
      return;
    }
    while (count < size) {
      size_t piece = std::min(static_cast<size_t>(size - count), max_piece);
      int n = ZRTLobRead(conn->vxconn, fd, buffer + count, piece);
      if (n < 0) {
        record_library_error(conn, failure);
        free(buffer);
        return;
      }
      count += n;
      if (static_cast<size_t>(n) < piece) break;
    }
    *out = buffer;
  });
  return rv < 0 ? -1 : count;
}

Py_ssize_t lob_write(connectionObject* conn, int fd, const char* data, Py_ssize_t length) noexcept {
  Py_ssize_t count = 0;
  int rv = run_exchange(conn, [&](LobFailure& failure, PyThreadState**) {
    while (count < length) {
      size_t piece = std::min(static_cast<size_t>(length - count), max_piece);
      int n = ZRTLobWrite(conn->vxconn, fd, data + count, piece);
      if (n < 0) {
        record_library_error(conn, failure);
        return;
      }
      count += n;
      if (static_cast<size_t>(n) < piece) break;
    }
  });
  return rv < 0 ? -1 : count;
}

int64_t lob_seek(connectionObject* conn, int fd, int64_t offset, int whence) noexcept {
  int64_t position = -1;
  int rv = run_exchange(conn, [&](LobFailure& failure, PyThreadState**) {
    if ((position = seek_locked(conn, fd, offset, whence)) < 0) record_library_error(conn, failure);
  });
  return rv < 0 ? -1 : position;
}

int64_t lob_tell(connectionObject* conn, int fd) noexcept {
  int64_t position = -1;
  int rv = run_exchange(conn, [&](LobFailure& failure, PyThreadState**) {
    if ((position = tell_locked(conn, fd)) < 0) record_library_error(conn, failure);
  });
  return rv < 0 ? -1 : position;
}

int lob_truncate(connectionObject* conn, int fd, int64_t length) noexcept {
  return run_exchange(conn, [&](LobFailure& failure, PyThreadState**) {
    int rv = lob_has_64bit_api(conn) ? ZRTLobTruncate64(conn->vxconn, fd, length)
                                     : ZRTLobTruncate(conn->vxconn, fd, static_cast<size_t>(length));
    if (rv < 0) record_library_error(conn, failure);
  });
}
