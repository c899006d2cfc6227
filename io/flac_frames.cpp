/*
 * Rewrites one encoded FLAC frame so that it carries the stream's true frame number and sample
 * rate. rewrite_flac_frame checks the old header against its CRC-8, copies its block size and
 * channel/depth bytes and its body, and writes a new header, CRC-8 and CRC-16. Both checksums use
 * compile-time tables (MSB first, zero start). Frame numbers use the variable-length coding of
 * put_coded_number, and coded_number_bytes reads back the length of an existing one.
 */
#include "io/flac_frames.h"

#include <array>
#include <bit>

#include "common/error.h"

namespace quillmere {

namespace {

constexpr std::uint8_t kCrc8Polynomial = 0x07;
constexpr std::uint16_t kCrc16Polynomial = 0x8005;
constexpr std::uint8_t kRateCodeFromStreamInfo = 0;
constexpr std::uint8_t kRateCodeTensOfHz = 14;  // a 16-bit rate / 10 follows the header
constexpr std::size_t kFixedHeaderBytes = 4;    // sync code, block size, rate, channels, depth
constexpr std::size_t kCrc16Bytes = 2;

constexpr std::array<std::uint8_t, 256> crc8_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        // Most significant bit first, with no reflection and no final XOR, so the table index is
        // simply the running CRC XOR the next byte.
        for (int k = 0; k < 8; ++k) c = (c & 0x80) ? (c << 1) ^ kCrc8Polynomial : c << 1;
        t[i] = static_cast<std::uint8_t>(c);
    }
    return t;
}

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint16_t, 256>, 8> crc16_tables() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte enters the top half of the 16-bit register, as a CRC-16 that is computed most
        // significant bit first requires.
        unsigned c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ kCrc16Polynomial : c << 1;
        t[0][i] = static_cast<std::uint16_t>(c);
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr auto kCrc8Table = crc8_table();
constexpr auto kCrc16Tables = crc16_tables();

[[noreturn]] void malformed(const char* what) { throw Error(std::string("FLAC write: ") + what); }

// The frame number in the UTF-8-like coding of RFC 9639, section 9.1.5.
void put_coded_number(std::uint64_t n, std::vector<std::uint8_t>& out) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    int extra = 1;  // continuation bytes of six bits each
    while (extra < 6 && n >= (std::uint64_t{1} << (6 - extra + 6 * extra))) ++extra;
    // For extra 1 this gives 0xC0 (110xxxxx), and for extra 2 it gives 0xE0. For 200 the lead byte
    // is 0xC3 and the one continuation byte is 0x88.
    const auto lead_mask = static_cast<std::uint8_t>(0xFF00 >> (extra + 1));
    out.push_back(static_cast<std::uint8_t>(lead_mask | (n >> (6 * extra))));
    for (int k = extra - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(0x80 | ((n >> (6 * k)) & 0x3F)));
}

std::size_t coded_number_bytes(std::uint8_t first) {
    if (first < 0x80) return 1;
    // The leading ones of the lead byte give the total byte count. One leading one marks a
    // continuation byte and eight match no coding, so both are refused.
    const int ones = std::countl_one(first);
    if (ones < 2 || ones > 7) malformed("bad frame number");
    return static_cast<std::size_t>(ones);
}

}  // namespace

std::uint8_t flac_crc8(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) crc = kCrc8Table[crc ^ b];
    return crc;
}

std::uint16_t flac_crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    const auto& t = kCrc16Tables;
    for (; n >= 8; n -= 8, p += 8) {
        // The current CRC's high byte combines with the first byte and its low byte with the
        // second. The other six bytes go through their tables unchanged.
        const unsigned a = p[0] ^ (crc >> 8), b = p[1] ^ (crc & 0xFF);
        crc = static_cast<std::uint16_t>(t[7][a] ^ t[6][b] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                         t[1][p[6]] ^ t[0][p[7]]);
    }
    // The bytes left after the last group of eight are taken one at a time.
    for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
    return crc;
}

std::size_t rewrite_flac_frame(std::span<const std::uint8_t> frame, std::uint64_t number, std::uint32_t rate,
                               std::vector<std::uint8_t>& out) {
    // Fixed block size streams start with the sync code 0xFFF8.
    if (frame.size() < kFixedHeaderBytes + 1 + 1 + kCrc16Bytes || frame[0] != 0xFF || frame[1] != 0xF8)
        malformed("frame without sync code");
    const std::uint8_t block_size_code = frame[2] >> 4;
    const std::uint8_t old_rate_code = frame[2] & 0x0F;
    std::size_t header = kFixedHeaderBytes + coded_number_bytes(frame[kFixedHeaderBytes]);
    const std::size_t block_size_bytes = block_size_code == 6 ? 1 : block_size_code == 7 ? 2 : 0;
    header += block_size_bytes;
    // Rate bytes that follow the old header count toward its length, but they are never copied.
    // The new rate code decides what follows.
    header += old_rate_code == 12 ? 1 : (old_rate_code == 13 || old_rate_code == 14) ? 2 : 0;
    if (header + 1 + kCrc16Bytes > frame.size()) malformed("truncated frame");
    if (flac_crc8(frame.first(header)) != frame[header]) malformed("frame header checksum mismatch");
    // The old CRC-16 is dropped, because the new header changes the checksum.
    const auto body = frame.subspan(header + 1, frame.size() - header - 1 - kCrc16Bytes);

    const std::size_t start = out.size();
    // Code 14 can state only multiples of 10 Hz. Any other rate is taken from STREAMINFO (code 0).
    const bool tens_of_hz = rate % 10 == 0;
    out.push_back(0xFF);
    out.push_back(0xF8);
    out.push_back(static_cast<std::uint8_t>(block_size_code << 4 | (tens_of_hz ? kRateCodeTensOfHz : kRateCodeFromStreamInfo)));
    out.push_back(frame[3]);
    put_coded_number(number, out);
    const std::size_t block_size_at = kFixedHeaderBytes + coded_number_bytes(frame[kFixedHeaderBytes]);
    out.insert(out.end(), frame.begin() + block_size_at, frame.begin() + block_size_at + block_size_bytes);
    if (tens_of_hz) {
        // For example, 352 800 Hz is written as 35 280, which is 0x89 0xD0. Since encode_flac
        // refuses rates above 655 350, the value fits in 16 bits.
        out.push_back(static_cast<std::uint8_t>(rate / 10 >> 8));
        out.push_back(static_cast<std::uint8_t>(rate / 10));
    }
    out.push_back(flac_crc8({out.data() + start, out.size() - start}));
    out.insert(out.end(), body.begin(), body.end());
    const std::uint16_t crc = flac_crc16({out.data() + start, out.size() - start});
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc));
    return out.size() - start;
}

}  // namespace quillmere
