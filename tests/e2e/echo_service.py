"""The far end of a forward: sends back every byte it receives, inverted, and passes on
the half-close. Prints its port, then serves until it is terminated."""

import socket
import threading

INVERT = bytes(range(255, -1, -1))


def serve(conn: socket.socket) -> None:
    with conn:
        try:
            while data := conn.recv(65536):
                conn.sendall(data.translate(INVERT))
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            # The forward was removed under a live join.
            pass


def main() -> None:
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
