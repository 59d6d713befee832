"""The hashes every engine shares: FNV-1a 64, the MurmurHash3 finalizer, SplitMix64 seeds."""

U64_MAX = 2**64 - 1


def fnv1a64(data: bytes) -> int:
    """FNV-1a 64 of a byte sequence."""
    digest = 0xCBF29CE484222325
    for byte in data:
        digest = ((digest ^ byte) * 0x100000001B3) & U64_MAX
    return digest


def fmix64(value: int) -> int:
    """The MurmurHash3 64-bit finalizer."""
    value ^= value >> 33
    value = (value * 0xFF51AFD7ED558CCD) & U64_MAX
    value ^= value >> 33
    value = (value * 0xC4CEB9FE1A85EC53) & U64_MAX
    return value ^ (value >> 33)


def item_hash(data: bytes) -> int:
    """The hash that chooses a HyperLogLog register: FNV-1a alone mixes the high bits poorly."""
    return fmix64(fnv1a64(data))


def int_item_hash(value: int) -> int:
    """An integer hashes as its eight little-endian bytes, on every host."""
    return item_hash(value.to_bytes(8, "little"))


def row_seeds(depth: int) -> list[int]:
    """SplitMix64 from state 42: row r takes output r + 1, so seeds depend on depth only."""
    seeds = []
    state = 42
    for _ in range(depth):
        state = (state + 0x9E3779B97F4A7C15) & U64_MAX
        mixed = ((state ^ (state >> 30)) * 0xBF58476D1CE4E5B9) & U64_MAX
        mixed = ((mixed ^ (mixed >> 27)) * 0x94D049BB133111EB) & U64_MAX
        seeds.append(mixed ^ (mixed >> 31))
    return seeds
