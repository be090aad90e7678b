"""Stand-in peers for the telnet and UDP tests of the comms library, written
with the Python standard library only.  Each listens on 127.0.0.1 at a port
the kernel picks, prints that port on a line of its own, plays one scenario
and prints, in hexadecimal, every byte the client sent.

    stand_in_peer.py negotiate|stream|close|udp
    stand_in_peer.py session STEPS   (STEPS: how many client lines it answers)
"""

import socket
import sys

IAC, DONT, DO, WONT, WILL, SB, NOP = 255, 254, 253, 252, 251, 250, 241
ECHO, SGA, TTYPE, NAWS = 1, 3, 24, 31


def accept_one():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(30)
    print(ls.getsockname()[1], flush=True)
    conn, _ = ls.accept()
    ls.close()
    conn.settimeout(30)
    return conn


def drain(conn, got):
    """everything until the client closes"""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            got.extend(data)
    except (ConnectionResetError, socket.timeout):
        return


def negotiate():
    conn = accept_one()
    got = bytearray()
    conn.sendall(bytes([IAC, DO, NAWS, IAC, WILL, ECHO, IAC, DO, SGA, IAC, WILL, SGA, IAC, WONT, ECHO,
                        IAC, DONT, ECHO, IAC, DO, TTYPE, IAC, NOP]) + b"a" + bytes([IAC, IAC]) + b"b login:  ")
    drain(conn, got)
    return got


def stream():
    """text without a colon for as long as the client listens"""
    conn = accept_one()
    chunk = b"x" * 65536
    try:
        while True:
            conn.sendall(chunk)
    except OSError:
        pass
    return bytearray()


def close():
    conn = accept_one()
    conn.sendall(b"Welcome>")
    conn.close()
    return bytearray()


def session(steps):
    """a login and two commands, the second of two lines; with steps below 5
    the peer answers that many times and closes when the next line came"""
    conn = accept_one()
    got = bytearray()
    # (CR LF count to wait for, answer)
    plan = [(0, b"Debian\r\nlogin: "), (1, b"Password: "), (2, b"Last login: never\r\n$ "),
            (3, b"echo hi\r\nhi\r\n$ "), (5, b"a\r\nb> \r\nout\r\n$ ")]
    for step, (count, answer) in enumerate(plan):
        while got.count(b"\r\n") < count:
            data = conn.recv(65536)
            if not data:
                return got
            got.extend(data)
        if step == steps:
            conn.close()
            return got
        conn.sendall(answer)
    drain(conn, got)
    return got


def udp():
    """answers a datagram holding a decimal N with N bytes; "quit" ends"""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(30)
    print(s.getsockname()[1], flush=True)
    got = bytearray()
    while True:
        data, addr = s.recvfrom(65536)
        got.extend(data + b"\n")
        if data == b"quit":
            return got
        n = int(data)
        s.sendto(bytes((i % 251) for i in range(n)), addr)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "session":
        result = session(int(sys.argv[2]))
    else:
        result = {"negotiate": negotiate, "stream": stream, "close": close, "udp": udp}[mode]()
    print(result.hex(), flush=True)
