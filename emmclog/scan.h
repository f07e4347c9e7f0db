// Small helpers that take a log line apart from left to right.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace emmclog {

inline bool starts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

inline std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// A cursor over a line: each step consumes what it matched, or fails and leaves it spoiled.
struct Scan {
    std::string_view s;
    bool ok = true;

    Scan& lit(std::string_view text) {
        if (ok && starts(s, text)) {
            s.remove_prefix(text.size());
        } else {
            ok = false;
        }
        return *this;
    }
    template <typename T>
    Scan& num(T& out, int base = 10) {
        if (!ok) return *this;
        if (base == 10 && !s.empty() && s[0] >= '0' && s[0] <= '9' && s.size() < 20) {
            // The common case, short decimal numbers, without a call.
            T v = 0;
            size_t i = 0;
            while (i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
            if (i < s.size() && s[i] >= '0' && s[i] <= '9') return num_slow(out, base);
            out = v;
            s.remove_prefix(i);
            return *this;
        }
        return num_slow(out, base);
    }
    template <typename T>
    Scan& num_slow(T& out, int base) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
        if (ec != std::errc()) {
            ok = false;
        } else {
            s.remove_prefix(static_cast<size_t>(end - s.data()));
        }
        return *this;
    }
    Scan& real(double& out) {
        if (!ok) return *this;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc()) {
            ok = false;
        } else {
            s.remove_prefix(static_cast<size_t>(end - s.data()));
        }
        return *this;
    }
    // Only blanks left.
    bool end() const { return ok && s.find_first_not_of(' ') == std::string_view::npos; }
};

}  // namespace emmclog
