// The exchanges of a replication stream: receiving a copy-data message without blocking, sending one
// (the standby's feedback), and waiting for the socket between messages. The first two run under the
// session lock; the wait holds no mutex, so another thread can close the connection meanwhile (the
// next exchange then finds the handle gone).
#include <poll.h>

#include <cerrno>
#include <climits>

#include "core/globals.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

int engine_copy_receive(connectionObject* conn, PyObject* cursor, bool* input_read, ZrtText& message) noexcept {
  SessionError error;
  int length = 0;
  {
    SessionLock s(conn);
    ZRTConnection* vxconn = s.handle();
    if (!vxconn) s.fail(error, nullptr);
    while (vxconn) {
      char* buffer = nullptr;
      length = ZRTCopyReceiveData(vxconn, &buffer, 1);
      if (length > 0) {
        message.reset(buffer);
        break;
      }
      if (length == 0 && !*input_read) {
        *input_read = true;
        if (ZRTConnectionForceRead(vxconn)) continue;
        s.fail(error, nullptr);
      } else if (length == -1) {
        // The copy ended: its closing result says whether the server ended it with an error.
        ZRTResult* res = ZRTConnectionGetResult(vxconn);
        if (ZRTResultGetStatus(res) == ZRT_FATAL_ERROR)
          s.fail(error, res);
        else
          ZRTResultFree(res);
        length = 0;
      } else if (length != 0) {
        s.fail(error, nullptr);
      }
      break;
    }
  }
  if (error) return raise_session_error(conn, cursor, error);
  return length;
}

int engine_copy_send(connectionObject* conn, PyObject* cursor, const char* data, int length) noexcept {
  SessionError error;
  {
    SessionLock s(conn);
    if (!s.handle())
      s.fail(error, nullptr);
    else if (ZRTCopySendData(s.handle(), data, length) <= 0 || ZRTConnectionFlush(s.handle()) != 0)
      s.fail(error, nullptr);
  }
  if (error) return raise_session_error(conn, cursor, error);
  return 0;
}

int engine_wait_readable(connectionObject* conn, PyObject* cursor, long seconds, long microseconds) noexcept {
  SessionError error;
  int fd;
  {
    SessionLock s(conn);
    fd = ZRTConnectionGetSocket(s.handle());
    if (!s.handle())
      s.fail(error, nullptr);
    else if (fd < 0)
      s.fail(error, nullptr);
  }
  if (error) return raise_session_error(conn, cursor, error);
  // Whole milliseconds, rounded up: waking before the deadline would only wait again at once.
  long long ms = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
  pollfd wanted = {fd, POLLIN, 0};
  int ready, wait_errno;
  {
    GilRelease nogil;
    ready = poll(&wanted, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    wait_errno = errno;
  }
  if (ready >= 0) return 0;
  if (wait_errno == EINTR) return PyErr_CheckSignals();
  errno = wait_errno;
  PyErr_SetFromErrno(PyExc_OSError);
  return -1;
}
