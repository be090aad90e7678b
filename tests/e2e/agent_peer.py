"""A passive-check client of the framed protocol, written with the standard
library only, so that it shares no code (and no fault) with the agent: the
frame is "TVKD", a flags byte, the payload length and a reserved value as
little-endian 32-bit numbers, then the payload."""

import os
import random
import select
import socket
import struct
import time

MAGIC = b"TVKD"
HEADER = struct.Struct("<4sBII")


def frame(payload, flags=0x01):
    if isinstance(payload, str):
        payload = payload.encode()
    return HEADER.pack(MAGIC, flags, len(payload), 0) + payload


def parse_frame(data):
    """(flags, payload) of one complete frame, which must be all of data."""
    if len(data) < HEADER.size:
        raise ValueError("short frame: %r" % data)
    magic, flags, length, reserved = HEADER.unpack_from(data)
    if magic != MAGIC or reserved != 0 or len(data) != HEADER.size + length:
        raise ValueError("bad frame: %r" % data)
    return flags, data[HEADER.size:]


def read_frame(conn, deadline=10.0):
    """Reads one frame's bytes (header included) from a socket or a pipe."""
    data = b""
    end = time.time() + deadline
    while time.time() < end:
        if len(data) >= HEADER.size and len(data) >= HEADER.size + struct.unpack("<I", data[5:9])[0]:
            break
        if isinstance(conn, socket.socket):
            chunk = conn.recv(65536)
        else:
            ready, _, _ = select.select([conn], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(conn, 65536)
        if not chunk:
            break
        data += chunk
    return data


def exchange(port, data, host="127.0.0.1", source=None, timeout=10.0):
    """Sends data in one write and returns every byte received until the
    agent closes the connection."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        if source is not None:
            s.bind((source, 0))
        s.connect((host, port))
        s.sendall(data)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return received
            received += chunk
    finally:
        s.close()


def ask(port, key, **kwargs):
    """The payload of the agent's answer to one key, None when it closed the
    connection without answering."""
    reply = exchange(port, frame(key), **kwargs)
    if reply == b"":
        return None
    return parse_frame(reply)[1]


def free_port():
    """A port on 127.0.0.1 that nothing listens on at the moment, for every
    program under test: below 32768, so that the agent's ListenPort (1024 to
    32767) takes it and the kernel's usual ephemeral ports stay clear of it."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port")
