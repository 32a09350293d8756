"""A WebSocket client just large enough for ptzd's /api/events commands,
shared by the benches that send them."""
import base64
import json
import os
import select
import socket


def take_waiting(sock):
    """What the socket has received, read without waiting."""
    data = b""
    while select.select([sock], [], [], 0)[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        data += chunk
    return data


class EventSocket:
    """A WebSocket client just large enough for /api/events commands."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            self.pending += self.sock.recv(4096)
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"upgrade: {head!r}")

    @staticmethod
    def frame(text):
        payload = text.encode()
        mask = os.urandom(4)
        size = len(payload)
        head = bytes([0x81, 0x80 | size]) if size < 126 else bytes([0x81, 0xFE]) + size.to_bytes(2, "big")
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send(self, text):
        self.sock.sendall(self.frame(text))

    def _whole_frame(self):
        """The first whole frame in what has come, taken out: (opcode,
        payload), or None while it is still on its way."""
        data = self.pending
        if len(data) < 2:
            return None
        size, start = data[1] & 0x7F, 2
        if size >= 126:
            start = 4 if size == 126 else 10
            if len(data) < start:
                return None
            size = int.from_bytes(data[2:start], "big")
        if len(data) < start + size:
            return None
        self.pending = data[start + size:]
        return data[0] & 0x0F, data[start:start + size]

    def drain(self, failures):
        """Reads what has come without waiting: replies (failures, when
        every command is quiet) go to failures, events are passed over."""
        self.pending += take_waiting(self.sock)
        while (frame := self._whole_frame()) is not None:
            if b'"type":"reply"' in frame[1]:
                failures.append(frame[1])

    def receive(self):
        while (frame := self._whole_frame()) is None:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("ptzd closed the WebSocket")
            self.pending += chunk
        return frame

    def reply(self):
        """The next command's reply; the events in between are passed over."""
        while True:
            opcode, payload = self.receive()
            if opcode == 1 and b'"type":"reply"' in payload:
                message = json.loads(payload)
                if message.get("type") == "reply":
                    return message

    def close(self):
        self.sock.close()
