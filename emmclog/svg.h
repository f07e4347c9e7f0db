// Charts as inline SVG text: the page needs no script and no network.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utf8.h"

namespace emmclog {

// Escaped for HTML text and attributes; bytes that are not UTF-8 become U+FFFD.
std::string html_escape(const std::string& s);

struct Series {
    std::string name;
    std::vector<std::pair<int, double>> points;  // (cycle, value)
};

// One line per series over the cycles 1..max_x; with many series the median stands out.
std::string line_chart(const std::string& title, const std::string& unit,
                       const std::vector<Series>& series, int max_x);

struct Bar {
    std::string label;
    double value = 0;
    std::string colour;
};

// Horizontal bars, largest first; at most `limit` of them are drawn.
std::string bar_chart(const std::string& title, const std::string& unit, std::vector<Bar> bars,
                      size_t limit = 40);

}  // namespace emmclog
