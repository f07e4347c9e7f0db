/*
 * Checks, repairs, measures and cuts UTF-8 text. clean_utf8 returns an unchanged copy when
 * plain_text finds only ASCII without wanted controls; otherwise it walks the text with
 * utf8_length, one sequence at a time.
 */
#include "utf8.h"

namespace emmclog {

size_t utf8_length(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    size_t more = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        // E0 needs a second byte of at least A0, which refuses overlong forms; ED allows at most
        // 9F, which refuses surrogates.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        // F0 from 90 refuses overlong forms; F4 up to 8F keeps code points at or below U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The last byte needed is at i + more: "\xC3" alone at i = 0 gives 1 >= 1, so 0.
    if (i + more >= s.size()) return 0;
    for (size_t k = 1; k <= more; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    }
    return more + 1;
}

namespace {

bool control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

bool plain_text(std::string_view s, bool controls) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (controls && control(c))) return false;
    }
    return true;
}

std::string clean_utf8(std::string_view s, bool controls) {
    if (plain_text(s, controls)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_length(s, i);
        if (n == 0 || (controls && control(c))) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so the following bytes are tried afresh and each byte that
            // starts no character gets its own U+FFFD.
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

size_t columns(std::string_view s) {
    size_t n = 0;
    // Counts every byte whose top two bits are not 10, so "é" (C3 A9) counts 1.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string cut_label(const std::string& s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    size_t at = max_bytes - 1;  // room for the ellipsis' one column
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    // The loop backs at onto a byte that is not a continuation byte, so the cut falls before a
    // character's first byte.
    return s.substr(0, at) + "\xE2\x80\xA6";
}

}  // namespace emmclog
