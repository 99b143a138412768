#!/usr/bin/env python3
"""A tiny external key for korvelin-keysim's tests.

Usage: echo_key.py SOCKET SERIAL MODEL LOG

Listens on the Unix stream socket SOCKET, prints "listening", serves one
connection from keysim and exits when keysim closes it. Every request is
logged to LOG as a line "TYPE HEX" (type letter and the 8 request bytes).

Answers:
  'S'  status 0 and the identity: the 20-bit serial offset and the model.
  'O'  status 0; the block is remembered for the next 'I'. The block of
       eight 0xF1 bytes is answered with status 1 (failed), eight 0xF2 with
       status 2 (7 bytes), and the next 'I' gets the same status.
  'I'  the remembered block (all zeros at first).
An 'O' block of eight 0xEE bytes makes the key hang up instead of answering.
"""
import os
import socket
import sys

SERIAL_BASE = 810000


def main():
    path, serial, model, log_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    offset = serial - SERIAL_BASE
    identity = bytes([offset & 0xFF, (offset >> 8) & 0xFF, ((offset >> 16) & 0x0F) | (model << 4),
                      0, 0, 0, 0, 0])
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    print("listening", flush=True)
    connection, _ = server.accept()
    server.close()
    os.unlink(path)
    remembered = bytes(8)
    next_in_status = 0
    with connection, open(log_path, "w") as log:
        pending = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                return
            pending += chunk
            while len(pending) >= 9:
                request, pending = pending[:9], pending[9:]
                kind, data = chr(request[0]), request[1:]
                log.write("%s %s\n" % (kind, data.hex()))
                log.flush()
                if kind == "S":
                    connection.sendall(bytes([0]) + identity)
                elif kind == "O":
                    if data == bytes([0xEE] * 8):
                        return
                    status = {bytes([0xF1] * 8): 1, bytes([0xF2] * 8): 2}.get(data, 0)
                    remembered, next_in_status = data, status
                    connection.sendall(bytes([status]) + bytes(8))
                elif kind == "I":
                    connection.sendall(bytes([next_in_status]) + remembered)
                    next_in_status = 0
                else:
                    return


if __name__ == "__main__":
    main()
