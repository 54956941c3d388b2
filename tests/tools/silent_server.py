#!/usr/bin/env python3
"""A server on 127.0.0.1 that accepts connections and never answers.

usage: silent_server.py PORTFILE LOGFILE

Writes its port to PORTFILE once it listens; appends to LOGFILE a line
"connection" for each connection accepted and "bytes N" for what each sent,
so that a test can tell whether a client sent anything. Stops by itself within
a second of the process that started it ending (however that ends: a test
killed before its cleanup leaves no server behind), after five minutes, or
when killed."""
import os
import select
import socket
import sys
import time

def main():
    parent = os.getppid()
    port_file, log_file = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    clients = []
    deadline = time.monotonic() + 300
    with open(log_file, "a", buffering=1) as log:
        while time.monotonic() < deadline and os.getppid() == parent:
            ready, _, _ = select.select([listener] + clients, [], [], 1.0)
            for s in ready:
                if s is listener:
                    conn, _ = listener.accept()
                    clients.append(conn)
                    log.write("connection\n")
                    continue
                data = s.recv(65536)
                if data:
                    log.write("bytes %d\n" % len(data))
                else:
                    clients.remove(s)
                    s.close()

if __name__ == "__main__":
    main()
