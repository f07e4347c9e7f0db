/*
 * Builds charts for the HTML page as SVG text, with every piece of log text passed through
 * html_escape. Both charts scale their value axis with axis(), write coordinates at one decimal
 * with num() and axis and bar labels with label_num(). The colours come from a fixed palette; a
 * line chart with more series than palette colours turns every line grey and adds a median line,
 * and its legend changes to match.
 */
#include "svg.h"

#include "utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace emmclog {

namespace {

constexpr const char* PALETTE[] = {"#2563eb", "#db2777", "#059669", "#d97706",
                                   "#7c3aed", "#0891b2", "#dc2626", "#65a30d",
                                   "#9333ea", "#0d9488", "#ea580c", "#4f46e5"};
constexpr size_t PALETTE_SIZE = sizeof(PALETTE) / sizeof(PALETTE[0]);

std::string num(double v) {
    char buf[32];
    // One fixed decimal for coordinates: 155.34 gives "155.3".
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Short numbers for axes and bars: 950, 3.5k, 1.24G.
std::string label_num(double v) {
    char buf[32];
    const char* suffix = "";
    // Each step divides by 1000 and takes the next suffix: 12500 gives 12.5 and "12.5k",
    // 1240000000 gives 1.24 and "1.24G"; a value still at or above 1000 after "T" keeps that
    // suffix.
    for (const char* unit : {"k", "M", "G", "T"}) {
        if (std::fabs(v) < 1000) break;
        v /= 1000;
        suffix = unit;
    }
    if (v == std::floor(v)) {
        snprintf(buf, sizeof buf, "%.0f%s", v, suffix);
    } else {
        snprintf(buf, sizeof buf, std::fabs(v) < 10 ? "%.2f%s" : "%.1f%s", v, suffix);
    }
    return buf;
}

// A round upper bound and step for an axis from 0 to `top`.
std::pair<double, double> axis(double top) {
    // Zero, negative or NaN tops fall back to a 0..1 axis in quarters.
    if (!(top > 0)) return {1, 0.25};
    double mag = std::pow(10.0, std::floor(std::log10(top)));
    double step = mag;
    for (double m : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0}) {
        // top/mag lies in [1, 10), so the factor 2.0 always passes and the loop always breaks; the
        // first passing factor gives at most six steps. Example: top 155.34, mag 100: 0.1, 0.2 and
        // 0.25 give 15.5, 7.8 and 6.2 steps, 0.5 gives 3.1, so step 50 and upper bound 200.
        if (top / (mag * m) <= 6) {
            step = mag * m;
            break;
        }
    }
    return {std::ceil(top / step) * step, step};
}

}  // namespace

std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Bytes that are not UTF-8 become U+FFFD: the page stays valid UTF-8.
            size_t n = utf8_length(s, i);
            // A length of 0 means no valid sequence starts here; only this byte is replaced and
            // the scan goes on at the next one.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(s, i, n);
                // The loop's own increment adds the last byte of the sequence.
                i += n - 1;
            }
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Control bytes from a damaged log have no place in the page.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    out += "\xEF\xBF\xBD";
                else
                    out += c;
        }
    }
    return out;
}

std::string line_chart(const std::string& title, const std::string& unit,
                       const std::vector<Series>& series, int max_x) {
    const double W = 560, H = 300, L = 56, R = 16, T = 36, B = 40;
    // At least 2 so px never divides by zero: with max_x 5, cycle 1 sits at x 56, cycle 5 at 544
    // and cycle 3 at 56 + 2/4 * 488 = 300.
    max_x = std::max(max_x, 2);
    double top = 0;
    for (const Series& s : series) {
        for (auto [x, y] : s.points) {
            // Non-finite values, such as an inf speed, neither set the scale nor get drawn.
            if (std::isfinite(y)) top = std::max(top, y);
        }
    }
    const auto [ymax_, step] = axis(top);
    const double ymax = ymax_;
    auto px = [&](double x) { return L + (x - 1) / (max_x - 1) * (W - L - R); };
    auto py = [&](double y) { return H - B - y / ymax * (H - T - B); };

    std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + num(W) + " " + num(H) +
                      "\" role=\"img\" aria-label=\"" + html_escape(title) + "\">";
    svg += "<text x=\"" + num(L) + "\" y=\"22\" class=\"ct\">" + html_escape(title) + "</text>";
    // Half a step of slack lets the top grid line survive rounding in the repeated additions.
    for (double y = 0; y <= ymax + step / 2; y += step) {
        svg += "<line x1=\"" + num(L) + "\" x2=\"" + num(W - R) + "\" y1=\"" + num(py(y)) +
               "\" y2=\"" + num(py(y)) + "\" class=\"grid\"/>";
        svg += "<text x=\"" + num(L - 6) + "\" y=\"" + num(py(y) + 4) +
               "\" class=\"ax\" text-anchor=\"end\">" + label_num(y) + "</text>";
    }
    for (int x = 1; x <= max_x; ++x) {
        svg += "<text x=\"" + num(px(x)) + "\" y=\"" + num(H - B + 18) +
               "\" class=\"ax\" text-anchor=\"middle\">" + std::to_string(x) + "</text>";
    }
    svg += "<text x=\"" + num((L + W - R) / 2) + "\" y=\"" + num(H - 4) +
           "\" class=\"ax\" text-anchor=\"middle\">cycle</text>";
    svg += "<text x=\"12\" y=\"" + num((T + H - B) / 2) +
           "\" class=\"ax\" text-anchor=\"middle\" transform=\"rotate(-90 12 " +
           num((T + H - B) / 2) + ")\">" + html_escape(unit) + "</text>";

    // Twelve series still get a colour each; a thirteenth turns all of them grey, faint and with
    // smaller dots.
    const bool crowd = series.size() > PALETTE_SIZE;
    for (size_t i = 0; i < series.size(); ++i) {
        const Series& s = series[i];
        std::string colour = crowd ? "#64748b" : PALETTE[i % PALETTE_SIZE];
        std::string points;
        std::string dots;
        for (auto [x, y] : s.points) {
            // A skipped point leaves its neighbours joined by one straight segment.
            if (!std::isfinite(y)) continue;
            points += num(px(x)) + "," + num(py(y)) + " ";
            dots += "<circle cx=\"" + num(px(x)) + "\" cy=\"" + num(py(y)) + "\" r=\"" +
                    (crowd ? "2" : "3.5") + "\" fill=\"" + colour + "\"><title>" +
                    html_escape(s.name) + ", cycle " + std::to_string(x) + ": " + label_num(y) +
                    " " + html_escape(unit) + "</title></circle>";
        }
        svg += "<g class=\"series\"" + std::string(crowd ? " opacity=\"0.35\"" : "") + "><title>" +
               html_escape(s.name) + "</title><polyline fill=\"none\" stroke=\"" + colour +
               "\" stroke-width=\"2\" points=\"" + points + "\"/>" + dots + "</g>";
    }
    if (crowd) {
        // The median across the phones at each cycle.
        std::string points;
        for (int x = 1; x <= max_x; ++x) {
            std::vector<double> ys;
            for (const Series& s : series) {
                for (auto [px_, y] : s.points) {
                    if (px_ == x && std::isfinite(y)) ys.push_back(y);
                }
            }
            if (ys.empty()) continue;
            // Index size/2 takes the upper of the two middle values for an even count: four values
            // give the third smallest. Cycles where no series has a finite value are left out of
            // the median line.
            std::nth_element(ys.begin(), ys.begin() + ys.size() / 2, ys.end());
            points += num(px(x)) + "," + num(py(ys[ys.size() / 2])) + " ";
        }
        svg += "<polyline fill=\"none\" stroke=\"#0f172a\" stroke-width=\"3\" points=\"" + points +
               "\"><title>median</title></polyline>";
    }
    svg += "</svg>";
    // With no series there is no legend; in the crowded case it names only the grey lines and the
    // median.
    if (!crowd && !series.empty()) {
        svg += "<div class=\"legend\">";
        for (size_t i = 0; i < series.size(); ++i) {
            svg += "<span><i style=\"background:" + std::string(PALETTE[i % PALETTE_SIZE]) +
                   "\"></i>" + html_escape(series[i].name) + "</span>";
        }
        svg += "</div>";
    } else if (crowd) {
        svg +=
            "<div class=\"legend\"><span><i style=\"background:#64748b\"></i>each phone</span>"
            "<span><i style=\"background:#0f172a\"></i>median</span></div>";
    }
    return svg;
}

std::string bar_chart(const std::string& title, const std::string& unit, std::vector<Bar> bars,
                      size_t limit) {
    // Largest first; a stable sort keeps equal values in their given order, so the cut below is
    // repeatable.
    std::stable_sort(bars.begin(), bars.end(),
                     [](const Bar& a, const Bar& b) { return a.value > b.value; });
    // The count before the cut, for the note that says how many were left out.
    size_t all = bars.size();
    if (bars.size() > limit) bars.resize(limit);
    const double W = 420, L = 110, R = 56, T = 36, row = 22;
    // The height grows with the rows drawn: 3 bars give 36 + 66 + 28 = 130; no bars leave a 0..1
    // axis and height 64.
    const double H = T + row * static_cast<double>(bars.size()) + 28;
    double top = 0;
    for (const Bar& b : bars) top = std::max(top, b.value);
    const auto [xmax_, step] = axis(top);
    const double xmax = xmax_;
    auto px = [&](double v) { return L + v / xmax * (W - L - R); };

    std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + num(W) + " " + num(H) +
                      "\" role=\"img\" aria-label=\"" + html_escape(title) + "\">";
    svg += "<text x=\"8\" y=\"22\" class=\"ct\">" + html_escape(title) + "</text>";
    for (double v = 0; v <= xmax + step / 2; v += step) {
        svg += "<line y1=\"" + num(T - 4) + "\" y2=\"" + num(H - 24) + "\" x1=\"" + num(px(v)) +
               "\" x2=\"" + num(px(v)) + "\" class=\"grid\"/><text x=\"" + num(px(v)) + "\" y=\"" +
               num(H - 10) + "\" class=\"ax\" text-anchor=\"middle\">" + label_num(v) + "</text>";
    }
    for (size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        double y = T + row * static_cast<double>(i);
        // The row label is shortened to 18 by cut_label, while the tooltip below keeps the whole
        // label.
        std::string name = cut_label(b.label, 18);
        svg += "<text x=\"" + num(L - 6) + "\" y=\"" + num(y + 15) +
               "\" class=\"ax\" text-anchor=\"end\">" + html_escape(name) + "</text>";
        svg += "<rect x=\"" + num(L) + "\" y=\"" + num(y + 3) + "\" width=\"" +
               num(std::max(1.0, px(b.value) - L)) + "\" height=\"" + num(row - 6) +
               "\" rx=\"3\" fill=\"" + (b.colour.empty() ? "#2563eb" : b.colour) + "\"><title>" +
               html_escape(b.label) + ": " + label_num(b.value) + " " + html_escape(unit) +
               "</title></rect>";
        svg += "<text x=\"" + num(px(b.value) + 5) + "\" y=\"" + num(y + 15) + "\" class=\"ax\">" +
               label_num(b.value) + "</text>";
    }
    svg += "</svg>";
    if (all > bars.size()) {
        svg += "<p class=\"note\">The " + std::to_string(bars.size()) + " largest of " +
               std::to_string(all) + " shown.</p>";
    }
    return svg;
}

}  // namespace emmclog
