/*
 * Computes the reflected CRC-32 by slicing: sixteen 256-entry tables built at compile time let
 * each step fold sixteen input bytes at once, and a byte-at-a-time loop handles the tail.
 */
#include "common/crc32.h"

#include <array>
#include <cstring>

namespace dorvane {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    // Table k gives the CRC of a byte followed by k zero bytes: each further zero byte shifts the
    // low byte out through table 0.
    for (int k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0x77073096u);
static_assert(kTables[1][1] == 0x191B3141u);
static_assert(kTables[15][1] == 0xAE689191u);

inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t crc32(const void* data, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    const auto& t = kTables;
    uint32_t crc = 0xFFFFFFFFu;
    while (length >= 64) {
        for (int step = 0; step < 4; ++step) {
            // The running CRC enters only through the first word of each sixteen bytes.
            const uint32_t w0 = loadLe32(p) ^ crc;
            const uint32_t w1 = loadLe32(p + 4);
            const uint32_t w2 = loadLe32(p + 8);
            const uint32_t w3 = loadLe32(p + 12);
            // The byte with the most bytes after it, w0's lowest, uses table 15; w3's highest, the
            // last of the sixteen, uses table 0.
            crc = t[0][w3 >> 24] ^ t[1][(w3 >> 16) & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[3][w3 & 0xFF] ^
                  t[4][w2 >> 24] ^ t[5][(w2 >> 16) & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[7][w2 & 0xFF] ^
                  t[8][w1 >> 24] ^ t[9][(w1 >> 16) & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[11][w1 & 0xFF] ^
                  t[12][w0 >> 24] ^ t[13][(w0 >> 16) & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[15][w0 & 0xFF];
            p += 16;
        }
        length -= 64;
    }
    while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    // Empty input leaves 0xFFFFFFFF, which inverts to 0.
    return ~crc;
}

}  // namespace dorvane
