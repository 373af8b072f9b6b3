#!/usr/bin/env python3
"""A small origin web server for the deckferry-host tests and benchmark.

Listens on 127.0.0.1 (port 0 unless --port is given), prints
"origin listening on PORT" once ready, and answers HTTP/1.1 with keep-alive:

  /fixed/NAME[?type=T]             file NAME from --root, with Content-Length
  /chunked/NAME[?size=N&pause=MS]  the same file chunked, N bytes a chunk, with
                                   an optional pause between chunks so that
                                   they arrive one by one
  /close/NAME                      the same file without a length, ended by
                                   closing the connection
  /echo[?hangup=1]                 the request line, the headers as received
                                   and the body, as text/plain; the header
                                   X-Origin-Peer tells the sending port;
                                   with hangup the connection is closed
                                   afterwards without a word
  /status/CODE                     an empty answer with that status
  /binary/N                        N bytes of application/octet-stream
  /bad/NAME                        a broken answer (see BAD_ANSWERS), then the
                                   connection is closed; /bad/silence says
                                   nothing for 3 s, /bad/headsilence sends a
                                   page's head and then nothing for 3 s,
                                   /bad/reset resets the connection at once
  /echo?dropnext=1                 as /echo, and the next request that comes
                                   on the same connection is read and met
                                   with a silent close

HEAD is answered for every path with the headers of GET and no body.
"""
import argparse
import http.server
import os
import socket
import struct
import sys
import time
import urllib.parse


# Broken answers for /bad/NAME, written as they are before the connection
# is closed.
BAD_ANSWERS = {
    "head": b"NOT HTTP AT ALL\r\n\r\n",
    "hugehead": b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n",
    "switch": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
    "chunk": b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\nZZ\r\n",
    "short": b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\nshort",
    "interim": b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
               b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "gzipchunked": b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                   b"2\r\nxx\r\n0\r\n\r\n",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "origin/1"
    root = "."

    def setup(self):
        super().setup()
        # Head and body go out in separate writes: without this, Nagle's
        # algorithm and delayed acknowledgements stall every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def do_GET(self):
        self.route(True)

    def do_HEAD(self):
        self.route(False)

    def do_POST(self):
        self.route(True)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def send_whole(self, code, ctype, body, with_body, extra=()):
        self.send_response(code)
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def route(self, with_body):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        arg = "/".join(parts[2:])

        if getattr(self, "drop_next", False):
            # Read, then closed without a word: what an origin does when its
            # keep-alive time ran out just as the request came.
            self.read_body()
            self.close_connection = True
            return
        if kind == "echo":
            body = self.read_body()
            if "dropnext" in query:
                self.drop_next = True
            text = "%s %s %s\n" % (self.command, self.path, self.request_version)
            text += "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            payload = text.encode("latin-1") + b"\n" + body
            self.send_whole(200, "text/plain", payload, with_body,
                            [("X-Origin-Peer", str(self.client_address[1]))])
            if "hangup" in query:
                # Closes the connection after answering, without saying so.
                self.close_connection = True
            return
        if kind == "bad":
            self.close_connection = True
            if arg == "silence":
                time.sleep(3)
                return
            if arg == "headsilence":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                 b"Content-Length: 100\r\n\r\n")
                self.wfile.flush()
                time.sleep(3)
                return
            if arg == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
                return
            self.wfile.write(BAD_ANSWERS.get(arg, b"?"))
            return
        if kind == "status":
            code = int(arg)
            self.send_response(code)
            if code not in (204, 304):
                self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "binary":
            n = int(arg)
            self.send_whole(200, "application/octet-stream", bytes(i % 251 for i in range(n)),
                            with_body)
            return
        if kind in ("fixed", "chunked", "close"):
            path = os.path.join(self.root, os.path.basename(arg))
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                self.send_whole(404, "text/plain", b"no such file\n", with_body)
                return
            ctype = query.get("type", ["text/html"])[0]
            if kind == "fixed":
                self.send_whole(200, ctype, data, with_body)
                return
            if kind == "close":
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Connection", "close")
                self.end_headers()
                if with_body:
                    self.wfile.write(data)
                self.close_connection = True
                return
            size = max(1, int(query.get("size", ["1000"])[0]))
            pause = int(query.get("pause", ["0"])[0]) / 1000.0
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if not with_body:
                return
            for start in range(0, len(data), size):
                piece = data[start:start + size]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_whole(404, "text/plain", b"not found\n", with_body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.root = args.root
    server = Server(("127.0.0.1", args.port), Handler)
    print("origin listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
