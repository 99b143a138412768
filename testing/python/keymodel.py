"""What the simulated keys answer, so that tests can state the exact output
of an operation: the memory's initial pattern and the key's own functions.
Mirrors sim/key_functions.h, written again here on purpose rather than taken
from it: a fault in the simulated key then shows as a difference in the
end-to-end tests instead of being shared by the key and its model."""

M32 = 0xFFFFFFFF


def memory_pattern(address):
    return (address * 167 + (address >> 8) * 13 + 0x5B) & 0xFF


def cells(address, count):
    return bytes(memory_pattern(address + i) for i in range(count))


def key_digest(serial, salt, data):
    h = 0x811C9DC5 ^ ((serial * 0x9E3779B1) & M32) ^ (salt << 24)
    for b in data:
        h ^= b
        h = (h * 0x01000193) & M32
    h ^= h >> 15
    h = (h * 0x2C1B3C6D) & M32
    h ^= h >> 12
    h = (h * 0x297A2D39) & M32
    h ^= h >> 15
    return h


def _rotl8(v, n):
    return ((v << n) | (v >> (8 - n))) & 0xFF


def _rotr8(v, n):
    return ((v >> n) | (v << (8 - n))) & 0xFF


def window_transform(inverse, serial, window, data):
    """Operation 15 (forward) or 16 (inverse) on one 8-byte half."""
    out = bytearray(8)
    for i in range(8):
        key = window[i] ^ ((serial >> (8 * (i % 3))) & 0xFF)
        turn = 1 + i % 7
        out[i] = (_rotr8(data[i], turn) ^ key) if inverse else _rotl8(data[i] ^ key, turn)
    return bytes(out)


def le32(value):
    return (value & M32).to_bytes(4, "little")
