#pragma once
// The HTML report of a run's findings, for the body of a mail: inline styles
// only, since mail programs drop style sheets. Understands headings, bullet
// lists, pipe and TAB tables, bold runs and paragraphs.
#include <string>
#include <string_view>

namespace kelo {

inline constexpr std::string_view kReportTitle = "Kelo Report";

std::string render_report_html(std::string_view text, std::string_view title);
// One line's content: escaped, with "**" runs in <strong>.
std::string render_html_section(std::string_view content);
// & < > and the double quote; single quotes stay.
std::string escape_html(std::string_view text);

}  // namespace kelo
