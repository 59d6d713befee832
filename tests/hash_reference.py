"""Pure-Python hashing rules of the sketches, to predict registers and counter cells."""

MASK64 = (1 << 64) - 1
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


def fnv1a64(data: bytes) -> int:
    value = FNV_OFFSET
    for byte in data:
        value = ((value ^ byte) * FNV_PRIME) & MASK64
    return value


def fmix64(x: int) -> int:
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & MASK64
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & MASK64
    return x ^ (x >> 33)


def as_bytes(item) -> bytes:
    """The bytes an item is hashed as: str by UTF-8, int by its 8 little-endian bytes."""
    if isinstance(item, int):
        return item.to_bytes(8, "little")
    if isinstance(item, str):
        return item.encode()
    return bytes(item)


def item_hash(item) -> int:
    return fmix64(fnv1a64(as_bytes(item)))


def row_seeds(depth: int) -> list[int]:
    """SplitMix64 from state 42, one output per row."""
    seeds, state = [], 42
    for _ in range(depth):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        seeds.append(z ^ (z >> 31))
    return seeds
