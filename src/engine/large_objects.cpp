// Large-object exchanges. Each runs its client library calls in one stretch under the session
// lock; what a failure leaves behind (the library's message) is recorded before the lock is
// released and raised afterwards.
#include "engine/large_objects.h"

#include <algorithm>
#include <cstdlib>

#include "core/globals.h"
#include "engine/engine_int.h"

namespace {

constexpr int server_read = 0x40000;
constexpr int server_write = 0x20000;
// The library counts bytes in an int: longer reads and writes are made in pieces.
constexpr size_t max_piece = size_t{1} << 30;
// Reads asking for more than this are first bounded by what the object holds.
constexpr Py_ssize_t measure_above = Py_ssize_t{1} << 24;

// Runs body(s, error) under the session lock when the session is open (a connection closed
// meanwhile fails with InterfaceError), then raises what it recorded.
template <typename Body>
int run_exchange(connectionObject* conn, Body&& body) {
  SessionError error;
  {
    SessionLock s(conn);
    if (!s.handle())
      s.fail(error, nullptr);
    else
      body(s, error);
  }
  return error ? raise_session_error(conn, nullptr, error) : 0;
}

// Imports a client file; an import that fails after the object was created (a file that cannot
// be read to its end) is rolled back to a savepoint, so no partial object stays in the
// transaction. 0 on failure.
ZRTOid import_file(SessionLock& s, SessionError& error, const char* filename) {
  if (exec_command(s, error, "SAVEPOINT torvane_lo_import") < 0) return 0;
  ZRTOid oid = ZRTLobImport(s.handle(), filename);
  SessionError undo;  // after a failed import, the import's failure is the one reported
  if (oid == 0) {
    s.fail(error, nullptr);
    if (exec_command(s, undo, "ROLLBACK TO SAVEPOINT torvane_lo_import") < 0) return 0;
  }
  if (exec_command(s, oid ? error : undo, "RELEASE SAVEPOINT torvane_lo_import") < 0) return 0;
  return oid;
}

// Closes the descriptor if it still belongs to the current transaction (the step shared by close,
// unlink and deallocation); a descriptor of an ended transaction died with it.
void close_descriptor(SessionLock& s, SessionError& error, LobDescriptor* lob) {
  connectionObject* conn = s.conn();
  if (conn->closed == 2) {
    s.fail_text(error, "the connection is broken");
    return;
  }
  if (conn->autocommit || lob->txn_mark != conn->txn_mark || lob->fd == -1) return;
  int rv = ZRTLobClose(s.handle(), lob->fd);
  lob->fd = -1;
  if (rv < 0) s.fail(error, nullptr);
}

int64_t seek_locked(SessionLock& s, int fd, int64_t offset, int whence) {
  if (lob_has_64bit_api(s.conn())) return ZRTLobSeek64(s.handle(), fd, offset, whence);
  return ZRTLobSeek(s.handle(), fd, static_cast<int>(offset), whence);
}

int64_t tell_locked(SessionLock& s, int fd) {
  if (lob_has_64bit_api(s.conn())) return ZRTLobTell64(s.handle(), fd);
  return ZRTLobTell(s.handle(), fd);
}

}  // namespace

int lob_open(connectionObject* conn, LobOid* oid, int* mode_flags, LobOid new_oid, const char* new_file,
             LobDescriptor* lob) noexcept {
  return run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    if (begin_transaction(s, error) < 0) return;
    lob->txn_mark = conn->txn_mark;
    ZRTOid id = *oid;
    int flags = *mode_flags;
    if (id == 0) {
      if (new_file)
        id = import_file(s, error, new_file);
      else if (new_oid != 0)
        id = ZRTLobCreate(s.handle(), new_oid);
      else
        id = ZRTLobCreat(s.handle(), server_read | server_write);
      if (id == 0) {
        if (!error) s.fail(error, nullptr);
        return;
      }
      flags = (flags & ~LOB_MODE_READ) | LOB_MODE_WRITE;
    }
    if (flags & (LOB_MODE_READ | LOB_MODE_WRITE)) {
      int server_mode = (flags & LOB_MODE_READ ? server_read : 0) | (flags & LOB_MODE_WRITE ? server_write : 0);
      int fd = ZRTLobOpen(s.handle(), id, server_mode);
      if (fd < 0) {
        s.fail(error, nullptr);
        return;
      }
      lob->fd = fd;
    }
    *oid = id;
    *mode_flags = flags;
  });
}

int lob_close(connectionObject* conn, LobDescriptor* lob) noexcept {
  SessionError error;
  {
    SessionLock s(conn);
    if (s.handle()) close_descriptor(s, error, lob);  // no session: the descriptor is gone
  }
  return error ? raise_session_error(conn, nullptr, error) : 0;
}

int lob_unlink(connectionObject* conn, LobDescriptor* lob, LobOid oid) noexcept {
  return run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    if (begin_transaction(s, error) < 0) return;
    close_descriptor(s, error, lob);
    if (!error && ZRTLobUnlink(s.handle(), oid) < 0) s.fail(error, nullptr);
  });
}

int lob_export(connectionObject* conn, LobOid oid, const char* filename) noexcept {
  return run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    if (begin_transaction(s, error) == 0 && ZRTLobExport(s.handle(), oid, filename) < 0) s.fail(error, nullptr);
  });
}

Py_ssize_t lob_read(connectionObject* conn, int fd, Py_ssize_t size, char** out) noexcept {
  Py_ssize_t count = 0;
  bool no_memory = false;
  *out = nullptr;
  int rv = run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    if (size < 0 || size > measure_above) {
      // The rest of the object bounds the buffer.
      int64_t here = tell_locked(s, fd);
      int64_t end = here < 0 ? -1 : seek_locked(s, fd, 0, 2);
      if (end < 0 || seek_locked(s, fd, here, 0) < 0) {
        s.fail(error, nullptr);
        return;
      }
      int64_t rest = std::max<int64_t>(end - here, 0);
      if (size < 0 || size > rest) size = static_cast<Py_ssize_t>(rest);
    }
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
      no_memory = true;
      return;
    }
    while (count < size) {
      size_t piece = std::min(static_cast<size_t>(size - count), max_piece);
      int n = ZRTLobRead(s.handle(), fd, buffer + count, piece);
      if (n < 0) {
        s.fail(error, nullptr);
        free(buffer);
        return;
      }
      count += n;
      if (static_cast<size_t>(n) < piece) break;
    }
    *out = buffer;
  });
  if (no_memory) PyErr_NoMemory();
  return rv < 0 || no_memory ? -1 : count;
}

Py_ssize_t lob_write(connectionObject* conn, int fd, const char* data, Py_ssize_t length) noexcept {
  Py_ssize_t count = 0;
  int rv = run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    while (count < length) {
      size_t piece = std::min(static_cast<size_t>(length - count), max_piece);
      int n = ZRTLobWrite(s.handle(), fd, data + count, piece);
      if (n < 0) {
        s.fail(error, nullptr);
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
  int rv = run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    if ((position = seek_locked(s, fd, offset, whence)) < 0) s.fail(error, nullptr);
  });
  return rv < 0 ? -1 : position;
}

int64_t lob_tell(connectionObject* conn, int fd) noexcept {
  int64_t position = -1;
  int rv = run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    if ((position = tell_locked(s, fd)) < 0) s.fail(error, nullptr);
  });
  return rv < 0 ? -1 : position;
}

int lob_truncate(connectionObject* conn, int fd, int64_t length) noexcept {
  return run_exchange(conn, [&](SessionLock& s, SessionError& error) {
    int rv = lob_has_64bit_api(s.conn()) ? ZRTLobTruncate64(s.handle(), fd, length)
                                         : ZRTLobTruncate(s.handle(), fd, static_cast<size_t>(length));
    if (rv < 0) s.fail(error, nullptr);
  });
}
