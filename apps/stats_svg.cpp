// SPDX-License-Identifier: MIT
// The status page's charts as inline SVG.
#include "stats_figures.hpp"

#include <algorithm>

namespace example {
namespace render {

std::string chart_svg(const char *id, const char *title,
                      const std::vector<history_t::point_t> &points,
                      double history_t::point_t::*value,
                      std::string (*label)(double), double now)
{
    const double left = 56, right = 412, top = 12, bottom = 142;
    double high = 0;
    for (const auto &p : points)
        high = std::max(high, p.*value);
    high = high > 0 ? high * 1.15 : 1;
    const auto x_of = [&](double t) {
        const double from = now - history_t::SPAN_SECONDS;
        return left +
               (right - left) * std::max(0.0, t - from) / history_t::SPAN_SECONDS;
    };
    const auto y_of = [&](double v) { return bottom - (bottom - top) * v / high; };
    std::string out = std::string("<figure><figcaption>") + title +
                      "</figcaption>\n<svg id=\"" + id +
                      "\" width=\"430\" height=\"170\" viewBox=\"0 0 430 170\" "
                      "role=\"img\"><title>" +
                      title + "</title>\n";
    out += "<rect x=\"" + decimal(left, 0) + "\" y=\"" + decimal(top, 0) +
           "\" width=\"" + decimal(right - left, 0) + "\" height=\"" +
           decimal(bottom - top, 0) + "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
    for (int i = 1; i < 3; ++i) {
        const double y = top + (bottom - top) * i / 3;
        out += "<line x1=\"" + decimal(left, 0) + "\" x2=\"" + decimal(right, 0) +
               "\" y1=\"" + decimal(y, 1) + "\" y2=\"" + decimal(y, 1) +
               "\" stroke=\"#e4e4e4\"/>\n";
    }
    const char *text = "<text font-size=\"11\" fill=\"#555\" ";
    out += std::string(text) + "x=\"" + decimal(left - 4, 0) + "\" y=\"" +
           decimal(top + 4, 0) + "\" text-anchor=\"end\">" + label(high) +
           "</text>\n";
    out += std::string(text) + "x=\"" + decimal(left - 4, 0) + "\" y=\"" +
           decimal(bottom, 0) + "\" text-anchor=\"end\">0</text>\n";
    out += std::string(text) + "x=\"" + decimal(left, 0) + "\" y=\"" +
           decimal(bottom + 16, 0) + "\">15 min ago</text>\n";
    out += std::string(text) + "x=\"" + decimal(right, 0) + "\" y=\"" +
           decimal(bottom + 16, 0) + "\" text-anchor=\"end\">now</text>\n";
    std::string line;
    for (const auto &p : points) {
        const std::string xy =
            decimal(x_of(p.time), 1) + "," + decimal(y_of(p.*value), 1);
        line += (line.empty() ? "" : " ") + xy;
        out += "<circle cx=\"" + decimal(x_of(p.time), 1) + "\" cy=\"" +
               decimal(y_of(p.*value), 1) + "\" r=\"2\" fill=\"#1f5fa8\"/>\n";
    }
    if (!line.empty())
        out += "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" "
               "points=\"" +
               line + "\"/>\n";
    else
        out += std::string(text) + "x=\"" + decimal((left + right) / 2, 0) +
               "\" y=\"" + decimal((top + bottom) / 2, 0) +
               "\" text-anchor=\"middle\">no samples yet</text>\n";
    return out + "</svg></figure>\n";
}

} // namespace render
} // namespace example
