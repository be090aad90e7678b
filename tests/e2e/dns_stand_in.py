"""A stand-in DNS server that gives malformed and oversized answers, for the
DNS item tests (Python standard library only).  It serves UDP and TCP on
port 53 of the address given (inside the tests' own network namespace),
prints "ready" once both are bound and answers by the first label of the
name asked for:

    badptr   an A record whose owner is a compression pointer past the end
    rdlen    an A record whose data length runs past the end of the message
    cut      over 512 bytes of TXT records in one UDP answer, no TC flag
    tc       over UDP only the TC flag; over TCP over 512 bytes of TXT records
    wks      two WKS records whose bitmaps name every port: long lines
    short    an answer of 11 bytes
"""

import socket
import struct
import sys
import threading


def question_end(query):
    pos = 12
    while query[pos] != 0:
        pos += 1 + query[pos]
    return pos + 5


def first_label(query):
    return query[13:13 + query[12]].decode()


def header(query, ancount, tc=False):
    flags = 0x8180 | (0x0200 if tc else 0)
    return query[:2] + struct.pack(">HHHHH", flags, 1, ancount, 0, 0)


def rr(rtype, rdata, owner=b"\xc0\x0c", rdlength=None):
    if rdlength is None:
        rdlength = len(rdata)
    return owner + struct.pack(">HHIH", rtype, 1, 60, rdlength) + rdata


def txt_records(count):
    return [rr(16, bytes([40]) + b"t" * 40) for _ in range(count)]


def answer(query, tcp):
    kind = first_label(query)
    q = query[12:question_end(query)]
    if kind == "badptr":
        records = [rr(1, bytes([192, 0, 2, 1]), owner=b"\xc0\xff")]
    elif kind == "rdlen":
        records = [rr(1, bytes([192, 0, 2, 1]), rdlength=200)]
    elif kind == "cut":
        # 12 + question + 14 records of 53 bytes: the tenth crosses byte 512
        records = txt_records(14)
    elif kind == "tc":
        if not tcp:
            return header(query, 0, tc=True) + q
        records = txt_records(14)
    elif kind == "wks":
        records = [rr(11, bytes([192, 0, 2, 1, 6]) + b"\xff" * 200) for _ in range(2)]
    elif kind == "short":
        return query[:11]
    else:
        records = []
    return header(query, len(records)) + q + b"".join(records)


def serve_udp(sock):
    while True:
        query, addr = sock.recvfrom(4096)
        sock.sendto(answer(query, False), addr)


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        with conn:
            conn.settimeout(10)
            try:
                data = b""
                while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                reply = answer(data[2:], True)
                conn.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                pass


if __name__ == "__main__":
    ip = sys.argv[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((ip, 53))
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((ip, 53))
    tcp.listen(8)
    threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    print("ready", flush=True)
    serve_tcp(tcp)
