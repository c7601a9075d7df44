"""Receives syslog datagrams on a socket (a test root's /dev/log) and appends each as a line to a file."""
import os
import signal
import socket
import sys

SOCKET_PATH, OUT = sys.argv[1], sys.argv[2]

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if os.path.lexists(SOCKET_PATH):
    os.unlink(SOCKET_PATH)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(SOCKET_PATH)
os.chmod(SOCKET_PATH, 0o666)
with open(OUT, "ab", buffering=0) as out:
    while True:
        data = sock.recv(65536)
        out.write(data.rstrip(b"\0\n") + b"\n")
