// The replication stream: the byte layouts of its messages (data "w" and keepalive "k" received,
// standby feedback "r" sent; integers big-endian), reading one message without blocking, the
// feedback rules and the consume loop. A message is never read past its length.
#include <sys/time.h>

#include <cstring>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "engine/engine.h"
#include "replication/replication_int.h"

namespace {

// Microseconds from 1970-01-01 to 2000-01-01, the epoch of the protocol's times.
constexpr long long protocol_epoch_us = 946684800000000LL;

constexpr int data_header_size = 25;  // "w", data start, WAL end, send time
constexpr int keepalive_size = 18;    // "k", WAL end, send time, reply requested
constexpr int feedback_size = 34;     // "r", written, flushed, applied, now, reply requested

uint64_t read_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void write_u64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}

// When the next feedback is due: feedback_time plus status_interval.
ReplTime feedback_due(const replicationCursorObject* repl) {
  ReplTime due = {repl->feedback_time.seconds + repl->status_interval.seconds,
                  repl->feedback_time.microseconds + repl->status_interval.microseconds};
  if (due.microseconds >= 1000000) {
    due.seconds += 1;
    due.microseconds -= 1000000;
  }
  return due;
}

PyObject* stream_error(replicationCursorObject* repl, const char* message) {
  return raise_with_cursor(OperationalError, reinterpret_cast<PyObject*>(repl), repl->cur.connection, message), nullptr;
}

// A data message: its header, then the payload as bytes or decoded text. New reference or null.
PyObject* data_message(replicationCursorObject* repl, const unsigned char* p, int length) {
  if (length < data_header_size + 1) return stream_error(repl, "data message header too small");
  const char* data = reinterpret_cast<const char*>(p + data_header_size);
  const int size = length - data_header_size;
  PyRef payload = PyRef::steal(repl->decode ? conn_bytes_to_text(repl->cur.connection, data, size)
                                            : PyBytes_FromStringAndSize(data, size));
  if (!payload) return nullptr;
  PyRef message = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&replicationMessageType),
                                                            reinterpret_cast<PyObject*>(repl), payload.get(), nullptr));
  if (!message) return nullptr;
  auto* m = reinterpret_cast<replicationMessageObject*>(message.get());
  m->data_size = size;
  m->data_start = read_u64(p + 1);
  m->wal_end = read_u64(p + 9);
  m->send_time = static_cast<long long>(read_u64(p + 17));
  repl->wal_end = m->wal_end;
  repl->latest_data_start = m->data_start;
  return message.release();
}

// A keepalive: the server's end of WAL, and whether it asks for feedback at once. 0 or -1.
int keepalive(replicationCursorObject* repl, const unsigned char* p, int length) {
  if (length < keepalive_size) return stream_error(repl, "keepalive message header too small"), -1;
  const unsigned long long wal_end = read_u64(p + 1);
  repl->wal_end = wal_end;
  // Everything the application was given has been flushed: what the server has sent since is
  // flushed as far as this standby is concerned.
  if (repl->app_flush_lsn >= repl->latest_data_start && wal_end > repl->app_flush_lsn && wal_end > repl->flush_lsn)
    repl->flush_lsn = wal_end;
  if (p[17]) return engine_send_replication_feedback(repl, 0);
  return 0;
}

}  // namespace

ReplTime repl_now() noexcept {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return {static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec / 1000 * 1000)};
}

int engine_send_replication_feedback(replicationCursorObject* repl, int reply) noexcept {
  const ReplTime now = repl_now();
  unsigned char message[feedback_size];
  message[0] = 'r';
  write_u64(message + 1, repl->write_lsn);
  write_u64(message + 9, repl->flush_lsn);
  write_u64(message + 17, repl->apply_lsn);
  write_u64(message + 25, static_cast<uint64_t>(now.seconds * 1000000 + now.microseconds - protocol_epoch_us));
  message[33] = reply ? 1 : 0;
  if (engine_copy_send(repl->cur.connection, reinterpret_cast<PyObject*>(repl), reinterpret_cast<const char*>(message),
                       feedback_size) < 0)
    return -1;
  repl->feedback_time = now;
  repl->io_time = now;
  return 0;
}

int engine_read_replication_message(replicationCursorObject* repl, PyObject** out) noexcept {
  *out = nullptr;
  if (repl_now().seconds >= feedback_due(repl).seconds && engine_send_replication_feedback(repl, 0) < 0) return -1;
  bool input_read = false;
  for (;;) {
    ZrtText buffer;
    int length = engine_copy_receive(repl->cur.connection, reinterpret_cast<PyObject*>(repl), &input_read, buffer);
    if (length <= 0) return length;
    repl->io_time = repl_now();
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.get());
    switch (p[0]) {
      case 'w': *out = data_message(repl, p, length); return *out ? 0 : -1;
      case 'k':
        if (keepalive(repl, p, length) < 0) return -1;
        input_read = true;
        break;
      default: stream_error(repl, "unrecognized replication message type"); return -1;
    }
  }
}

int repl_copy_both(replicationCursorObject* repl, PyObject* consume) noexcept {
  cursorObject* curs = &repl->cur;
  curs->vxres.reset();
  for (;;) {
    // The consumer may have closed the cursor or its connection.
    if (curs_require(curs, CURS_OPEN, "consume_stream") < 0) return -1;
    PyObject* raw;
    if (engine_read_replication_message(repl, &raw) < 0) return -1;
    PyRef message = PyRef::steal(raw);
    if (message) {
      PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(consume, message.get(), nullptr));
      if (!result) return -1;
      continue;
    }
    const ReplTime due = feedback_due(repl), now = repl_now();
    long long seconds = due.seconds - now.seconds;
    long microseconds = due.microseconds - now.microseconds;
    if (microseconds < 0) {
      seconds -= 1;
      microseconds += 1000000;
    }
    if (seconds < 0) continue;  // the feedback is due: the next read sends it
    if (engine_wait_readable(curs->connection, reinterpret_cast<PyObject*>(repl), static_cast<long>(seconds),
                             microseconds) < 0)
      return -1;
  }
}
