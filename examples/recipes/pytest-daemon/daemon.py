"""A daemon of the kind a test session needs (a database, a queue, a mock service): it serves
an echo protocol on a local TCP port and, as daemons do, detaches a helper of its own into a
session of its own, whose parent then exits. Its first line on standard output is
"PORT DAEMON_PID HELPER_PID" once it listens."""
import os
import socket
import socketserver
import sys


class Echo(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            self.wfile.write(line)


def detach_helper():
    """Double fork and setsid: the helper leaves the daemon's group and session, and its
    parent exits, so nothing links it to the daemon any more."""
    read_end, write_end = os.pipe()
    middle = os.fork()
    if middle == 0:
        os.setsid()
        helper = os.fork()
        if helper == 0:
            os.execvp("sleep", ["sleep", "3600"])
        os.write(write_end, b"%d" % helper)
        os._exit(0)
    os.close(write_end)
    os.waitpid(middle, 0)
    return int(os.read(read_end, 32))


def main():
    helper = detach_helper()
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Echo)
    print(server.server_address[1], os.getpid(), helper, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
