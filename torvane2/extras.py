"""Miscellaneous goodies for torvane2."""

# --- Wait callbacks -----------------------------------------------------------------------------

import selectors as _selectors

from torvane2 import extensions as _ext


def wait_select(conn):
    """Wait until a connection or cursor has data available, with the selectors module.

    A wait callback for `torvane2.extensions.set_wait_callback()`: it drives ``conn.poll()`` until
    the operation completes. A KeyboardInterrupt while waiting cancels the statement on the server
    and the wait goes on until the server has answered it, so the statement ends with
    QueryCanceledError and the connection stays usable.
    """
    with _selectors.DefaultSelector() as selector:
        registered = None
        while True:
            try:
                state = conn.poll()
                if state == _ext.POLL_OK:
                    return
                if state == _ext.POLL_READ:
                    events = _selectors.EVENT_READ
                elif state == _ext.POLL_WRITE:
                    events = _selectors.EVENT_WRITE
                else:
                    raise conn.OperationalError("bad state from poll: %s" % state)
                fd = conn.fileno()
                if registered is None:
                    selector.register(fd, events)
                elif registered != events:
                    selector.modify(fd, events)
                registered = events
                selector.select()
            except KeyboardInterrupt:
                conn.cancel()
                # the wait goes on for the server's answer to the cancelled statement


# --- end of wait callbacks ----------------------------------------------------------------------
