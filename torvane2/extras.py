"""Everyday helpers over the DB-API.

The native module imports this module lazily (for the replication cursor), so it imports only the
native module and the package modules that never import it back.
"""

import re as _re

from torvane2._torvane import (
    REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL,
    ProgrammingError,
    quote_ident,
)
from torvane2._torvane import ReplicationConnection as _replicationConnection
from torvane2._torvane import ReplicationCursor as _replicationCursor

__all__ = [
    "REPLICATION_LOGICAL",
    "REPLICATION_PHYSICAL",
    "LogicalReplicationConnection",
    "PhysicalReplicationConnection",
    "ReplicationCursor",
    "StopReplication",
]


# ---------------------------------------------------------------------------------------------------------------------
# Streaming replication
#
# Connections in the server's logical or physical replication mode, and their cursor: replication slots and the start
# of a stream, built as replication commands. Slot, plugin and option names are quoted as identifiers and option
# values as string literals (the replication command grammar takes no escapes other than doubled quotes).
# ---------------------------------------------------------------------------------------------------------------------


class LogicalReplicationConnection(_replicationConnection):
    """A connection in logical replication mode: decoded changes of its database."""

    def __init__(self, *args, **kwargs):
        kwargs["replication_type"] = REPLICATION_LOGICAL
        super().__init__(*args, **kwargs)


class PhysicalReplicationConnection(_replicationConnection):
    """A connection in physical replication mode: the WAL of the whole cluster."""

    def __init__(self, *args, **kwargs):
        kwargs["replication_type"] = REPLICATION_PHYSICAL
        super().__init__(*args, **kwargs)


class StopReplication(Exception):
    """Raise it from a ``consume_stream`` consumer to end the stream."""


_LSN_TEXT = _re.compile(r"[0-9A-Fa-f]{1,8}/[0-9A-Fa-f]{1,8}\Z")


def _lsn(value):
    """An LSN as the replication commands write it: an int, or text such as '16/B374D848'."""
    if isinstance(value, str):
        if not _LSN_TEXT.match(value):
            raise ValueError("invalid LSN: %r" % value)
        high, low = value.split("/")
        value = int(high, 16) << 32 | int(low, 16)
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 64:
        raise ValueError("invalid LSN: %r" % (value,))
    return "%X/%X" % (value >> 32, value & 0xFFFFFFFF)


def _literal(value):
    """A string literal of the replication command grammar."""
    return "'" + str(value).replace("'", "''") + "'"


class ReplicationCursor(_replicationCursor):
    """The cursor of a replication connection: creates and drops replication slots and starts a stream."""

    def _slot_type(self, slot_type):
        if slot_type is None:
            slot_type = self.connection.replication_type
        if slot_type not in (REPLICATION_LOGICAL, REPLICATION_PHYSICAL):
            raise ProgrammingError("unrecognized replication type: %r" % (slot_type,))
        return slot_type

    def create_replication_slot(self, slot_name, slot_type=None, output_plugin=None):
        """Create a replication slot; a logical slot needs the name of its output plugin.

        The server's answer (slot name, consistent point, snapshot name, output plugin) can be fetched.
        """
        command = "CREATE_REPLICATION_SLOT %s " % quote_ident(slot_name, self)
        if self._slot_type(slot_type) == REPLICATION_LOGICAL:
            if output_plugin is None:
                raise ProgrammingError("output plugin name is required to create logical replication slot")
            command += "LOGICAL %s" % quote_ident(output_plugin, self)
        else:
            if output_plugin is not None:
                raise ProgrammingError("cannot specify output plugin name when creating physical replication slot")
            command += "PHYSICAL"
        self.execute(command)

    def drop_replication_slot(self, slot_name):
        """Drop a replication slot."""
        self.execute("DROP_REPLICATION_SLOT %s" % quote_ident(slot_name, self))

    def start_replication(
        self,
        slot_name=None,
        slot_type=None,
        start_lsn=0,
        timeline=0,
        options=None,
        decode=False,
        status_interval=10,
    ):
        """Start streaming from `start_lsn` (an int or text such as '0/16B3748').

        A logical stream needs its slot; `options` (a mapping of option names to values, None for an option without a
        value) go to its output plugin. A physical stream may use a slot and may name its `timeline`. With `decode`
        the payloads are decoded to str. Then read the stream with `read_message` or `consume_stream`.
        """
        slot_type = self._slot_type(slot_type)
        command = "START_REPLICATION "
        if slot_name is not None:
            command += "SLOT %s " % quote_ident(slot_name, self)
        elif slot_type == REPLICATION_LOGICAL:
            raise ProgrammingError("slot name is required for logical replication")
        command += "LOGICAL " if slot_type == REPLICATION_LOGICAL else "PHYSICAL "
        command += _lsn(start_lsn)
        if timeline:
            if slot_type == REPLICATION_LOGICAL:
                raise ProgrammingError("cannot specify timeline for logical replication")
            if not isinstance(timeline, int) or isinstance(timeline, bool) or not 0 < timeline < 1 << 32:
                raise ValueError("invalid timeline: %r" % (timeline,))
            command += " TIMELINE %d" % timeline
        if options:
            if slot_type == REPLICATION_PHYSICAL:
                raise ProgrammingError("cannot specify output plugin options for physical replication")
            command += " (%s)" % ", ".join(
                quote_ident(name, self) + ("" if value is None else " " + _literal(value))
                for name, value in options.items()
            )
        self.start_replication_expert(command, decode=decode, status_interval=status_interval)
