import socket


def test_the_daemon_echoes(daemon):
    with socket.create_connection(("127.0.0.1", daemon["port"]), timeout=10) as connection:
        connection.sendall(b"ping\n")
        assert connection.makefile("rb").readline() == b"ping\n"


def test_the_daemon_and_its_helper_run(daemon):
    for pid in (daemon["pid"], daemon["helper"]):
        with open(f"/proc/{pid}/stat") as stat:
            assert stat.read().rsplit(")", 1)[1].split()[0] != "Z"
