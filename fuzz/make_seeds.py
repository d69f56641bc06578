#!/usr/bin/env python3
"""Writes the hand-made seeds of the UART and air fuzz targets.

The targets read their input with FuzzedDataProvider: integers from the end
of the input (the first one from the last byte, most significant byte first),
byte strings from its front. These helpers lay an input out that way.
Run from the repository root: python3 fuzz/make_seeds.py
"""
import os


class Layout:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order consumed

    def integer(self, value, nbytes):
        self.back += value.to_bytes(nbytes, "big")

    def data(self, b):
        self.front += bytes(b)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def uart(runs):
    """runs: (pause code, bytes) with 1 to 64 bytes each; see pause_of in uart_fuzz.cpp."""
    lay = Layout()
    for code, b in runs:
        lay.integer(code, 1)
        lay.integer(len(b) - 1, 1)  # 1 + n % 64
        lay.data(b)
    return lay.bytes()


def crc16(b):
    crc = 0xFFFF
    for x in b:
        crc ^= x << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def air(frames):
    """frames: (delay in us, kind, payload[, pick]); see air_fuzz.cpp."""
    lay = Layout()
    for f in frames:
        delay, kind, payload = f[0], f[1], bytes(f[2])
        lay.integer(delay, 2)
        lay.integer(kind, 1)
        lay.integer(len(payload), 1)
        lay.data(payload)
        if kind in (12, 13):
            lay.integer(f[3], 1)
    return lay.bytes()


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


text = b"The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOP"
write("fuzz/corpus/uart", {
    "hello": uart([(0, b"hello\r\n")]),
    "burst-63": uart([(0, text[:63])]),
    "burst-64": uart([(0, text[:32]), (0, text[32:64])]),
    "bursts-apart": uart([(0, text[:20]), (255, text[20:40]), (255, text[40:60])]),
    "stream-300": uart([(0, (text * 5)[i:i + 60]) for i in range(0, 300, 60)]),
    "quiet-inside": uart([(0, text[:30]), (246, text[30:50])]),
    "slow-bytes": uart([(0, b"a")] + [(188, bytes([0x41 + i])) for i in range(20)]),
})
write("fuzz/corpus/air", {
    "one": air([(100, 0, b"one frame")]),
    "full": air([(100, 0, text[:63])]),
    "three-apart": air([(100, 0, b"first"), (5500, 0, b"second"), (5500, 0, b"third")]),
    "back-to-back": air([(0, 0, b"a" * 40), (0, 0, b"b" * 40), (0, 0, b"c" * 40)]),
    "bad-crc": air([(100, 15, b"flipped"), (3000, 0, b"good")]),
    "raw": air([(100, 9, bytes([5]) + b"abcde" + bytes([0x12, 0x34]))]),
    "rate-off": air([(100, 12, b"other rate", 1), (3000, 0, b"good")]),
    "carrier-off": air([(100, 13, b"other carrier", 0), (3000, 0, b"good")]),
    "sync-off": air([(100, 14, b"sync")]),
    "long-length": air([(100, 9, bytes([70]) + text[:70])]),
})
