#!/usr/bin/env python3
"""A card that lies about its capacity, served to QEMU over NBD.

Serves a card image on a Unix socket (the NBD protocol's fixed newstyle handshake, simple
replies) as it is, except for one range, the userdata partition: of its LENGTH bytes the card
keeps the first KEEP, and offset X of the partition lands on X mod KEEP, as on a counterfeit part
whose controller wraps its addresses. Everything else on the card (the partition table, proinfo,
the log partition) is the image's own.

    wrap_nbd.py IMAGE SOCKET --range OFFSET LENGTH --keep KEEP

Serves one client after the other until it is stopped (SIGTERM).
"""

import argparse
import os
import signal
import socket
import struct
import sys

NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698

FLAG_FIXED_NEWSTYLE = 1
FLAG_NO_ZEROES = 2
FLAG_HAS_FLAGS = 1
FLAG_SEND_FLUSH = 4

OPT_EXPORT_NAME = 1
OPT_ABORT = 2
OPT_INFO = 6
OPT_GO = 7
REP_ACK = 1
REP_INFO = 3
REP_ERR_UNSUP = (1 << 31) + 1
INFO_EXPORT = 0

CMD_READ = 0
CMD_WRITE = 1
CMD_DISC = 2
CMD_FLUSH = 3

EINVAL = 22
EIO = 5


def recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("the client closed the connection")
        data += chunk
    return bytes(data)


class WrappingCard:
    def __init__(self, image, offset, length, keep):
        self.fd = os.open(image, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.offset, self.length, self.keep = offset, length, keep

    def pieces(self, pos, n):
        """(card offset, bytes) for N bytes from POS, each piece within one stretch."""
        while n > 0:
            start, end = self.offset, self.offset + self.length
            if pos < start:
                piece = min(n, start - pos)
                yield pos, piece
            elif pos < end:
                rel = pos - start
                at = rel % self.keep
                piece = min(n, self.keep - at, end - pos)
                yield start + at, piece
            else:
                piece = n
                yield pos, piece
            pos += piece
            n -= piece

    def read(self, pos, n):
        out = bytearray()
        for at, piece in self.pieces(pos, n):
            data = os.pread(self.fd, piece, at)
            if len(data) != piece:
                raise OSError(EIO, "short read of the image")
            out += data
        return bytes(out)

    def write(self, pos, data):
        done = 0
        for at, piece in self.pieces(pos, len(data)):
            if os.pwrite(self.fd, data[done:done + piece], at) != piece:
                raise OSError(EIO, "short write to the image")
            done += piece

    def flush(self):
        os.fsync(self.fd)


def option_reply(conn, option, kind, data=b""):
    conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, kind, len(data)) + data)


def handshake(conn, card):
    """The options until the client starts the transmission; False when it aborts."""
    conn.sendall(struct.pack(">QQH", NBDMAGIC, IHAVEOPT, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES))
    (client_flags,) = struct.unpack(">I", recv_exact(conn, 4))
    export_flags = FLAG_HAS_FLAGS | FLAG_SEND_FLUSH
    while True:
        magic, option, length = struct.unpack(">QII", recv_exact(conn, 16))
        if magic != IHAVEOPT:
            raise ValueError("bad option magic %x" % magic)
        data = recv_exact(conn, length)
        if option == OPT_EXPORT_NAME:
            reply = struct.pack(">QH", card.size, export_flags)
            if not client_flags & FLAG_NO_ZEROES:
                reply += bytes(124)
            conn.sendall(reply)
            return True
        if option in (OPT_INFO, OPT_GO):
            option_reply(conn, option, REP_INFO, struct.pack(">HQH", INFO_EXPORT, card.size, export_flags))
            option_reply(conn, option, REP_ACK)
            if option == OPT_GO:
                return True
        elif option == OPT_ABORT:
            option_reply(conn, option, REP_ACK)
            return False
        else:
            # Structured replies, metadata contexts, listing: not offered; the client does without.
            option_reply(conn, option, REP_ERR_UNSUP)


def serve(conn, card):
    if not handshake(conn, card):
        return
    while True:
        magic, _flags, kind, handle, pos, length = struct.unpack(">IHHQQI", recv_exact(conn, 28))
        if magic != REQUEST_MAGIC:
            raise ValueError("bad request magic %x" % magic)
        payload = recv_exact(conn, length) if kind == CMD_WRITE else b""
        if kind == CMD_DISC:
            return
        error, data = 0, b""
        if kind in (CMD_READ, CMD_WRITE) and pos + length > card.size:
            error = EINVAL
        else:
            try:
                if kind == CMD_READ:
                    data = card.read(pos, length)
                elif kind == CMD_WRITE:
                    card.write(pos, payload)
                elif kind == CMD_FLUSH:
                    card.flush()
                else:
                    error = EINVAL
            except OSError as e:
                error = e.errno or EIO
        conn.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, handle) + (data if not error else b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("socket")
    parser.add_argument("--range", nargs=2, type=int, required=True, metavar=("OFFSET", "LENGTH"))
    parser.add_argument("--keep", type=int, required=True)
    args = parser.parse_args()
    offset, length = args.range
    if not 0 < args.keep <= length or offset % 512 or length % 512 or args.keep % 512:
        parser.error("need 0 < KEEP <= LENGTH, all three multiples of 512")
    card = WrappingCard(args.image, offset, length, args.keep)
    if offset + length > card.size:
        parser.error("the range ends beyond the image")

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.socket)
    listener.listen(1)
    print("wrap_nbd: serving %s, keeping %d of the %d bytes at %d" % (args.image, args.keep, length, offset),
          flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, card)
        except EOFError:
            pass
        finally:
            conn.close()
            card.flush()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
