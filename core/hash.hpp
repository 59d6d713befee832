// Hash helpers shared by the sketches and the stream log: FNV-1a 64 over bytes, the
// MurmurHash3 64-bit finalizer, and the item hash that feeds HyperLogLog registers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallyloom {

inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

inline constexpr std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = kFnv1a64Offset;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= kFnv1a64Prime;
    }
    return hash;
}

// FNV-1a 64 of each of n texts. Each byte of a text waits for the multiplication before it,
// so four texts go along side by side, keeping the multiplier busy that one alone leaves idle.
inline void fnv1a64_each(const std::string_view* texts, std::uint64_t* hashes,
                         std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint64_t hash[4] = {kFnv1a64Offset, kFnv1a64Offset, kFnv1a64Offset, kFnv1a64Offset};
        std::size_t common = texts[i].size();
        for (std::size_t j = 1; j < 4; ++j) common = std::min(common, texts[i + j].size());
        for (std::size_t at = 0; at < common; ++at) {
            for (std::size_t j = 0; j < 4; ++j) {
                hash[j] = (hash[j] ^ static_cast<unsigned char>(texts[i + j][at])) * kFnv1a64Prime;
            }
        }
        for (std::size_t j = 0; j < 4; ++j) {
            for (const char byte : texts[i + j].substr(common)) {
                hash[j] = (hash[j] ^ static_cast<unsigned char>(byte)) * kFnv1a64Prime;
            }
            hashes[i + j] = hash[j];
        }
    }
    for (; i < n; ++i) hashes[i] = fnv1a64(texts[i]);
}

// FNV-1a 64 of the eight little-endian bytes of value, so an integer and its 8-byte
// little-endian encoding hash alike on every host.
inline constexpr std::uint64_t fnv1a64_le_bytes(std::uint64_t value) {
    std::uint64_t hash = kFnv1a64Offset;
    for (int shift = 0; shift < 64; shift += 8) {
        hash ^= (value >> shift) & 0xffU;
        hash *= kFnv1a64Prime;
    }
    return hash;
}

inline constexpr std::uint64_t fmix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// FNV-1a alone leaves the high bits poorly mixed; registers are chosen by the high bits.
inline constexpr std::uint64_t item_hash(std::string_view bytes) { return fmix64(fnv1a64(bytes)); }

inline constexpr std::uint64_t item_hash(std::uint64_t value) {
    return fmix64(fnv1a64_le_bytes(value));
}

namespace detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TALLYLOOM_WIDE_KERNELS 1
// A kernel compiled for AVX-512, whose 64-bit multiplications (and leading-zero counts) go
// eight at a time; the integer arithmetic gives the very same results.
template <auto Kernel, typename... Args>
[[gnu::target("avx512f,avx512dq,avx512cd")]] void run_wide(Args... args) noexcept {
    Kernel(args...);
}

inline bool has_wide_multiplication() noexcept {
    static const bool wide = __builtin_cpu_supports("avx512f") != 0 &&
                             __builtin_cpu_supports("avx512dq") != 0 &&
                             __builtin_cpu_supports("avx512cd") != 0;
    return wide;
}
#endif

}  // namespace detail

// Calls `Kernel`, an always-inline function of plain integer loops, compiled for the widest
// vectors this processor has.
template <auto Kernel, typename... Args>
inline void run_kernel(Args... args) noexcept {
#ifdef TALLYLOOM_WIDE_KERNELS
    if (detail::has_wide_multiplication()) {
        detail::run_wide<Kernel>(args...);
        return;
    }
#endif
    Kernel(args...);
}

}  // namespace tallyloom
