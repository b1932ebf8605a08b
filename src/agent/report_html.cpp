/*
 * Turns report text with light markup into one HTML fragment. The main function walks the lines
 * with a single index and picks a block by how the trimmed line begins or whether it holds a TAB.
 * The table and list writers append to the shared output string, consume the lines that belong to
 * them and return the index of the next one. Cells, items, headings and paragraphs go through
 * render_html_section, which escapes the text before it adds tags of its own.
 */
#include "agent/report_html.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <vector>

namespace kelo {

namespace report_html_detail {

using text::trim;

// The space after the marker is required, so a line that opens with bold, such as "**Total** 5",
// is not a list item.
bool is_bullet(std::string_view trimmed) { return trimmed.starts_with("- ") || trimmed.starts_with("* "); }

void write_cell(std::string& out, bool header, std::string_view content) {
  const char* tag = header ? "th" : "td";
  fmt::format_to(std::back_inserter(out),
                 "<{} style=\"padding:8px 12px;border:1px solid #e2e8f0;text-align:left;{}\">{}</{}>", tag,
                 header ? "background:#f1f5f9;" : "", render_html_section(content), tag);
}

void write_row(std::string& out, bool header, const std::vector<std::string_view>& cells) {
  out += "<tr>\n";
  for (auto c : cells) write_cell(out, header, c);
  out += "</tr>\n";
}

constexpr std::string_view kTableOpen =
    "<table style=\"width:100%;border-collapse:collapse;margin:12px 0;font-size:14px;\">\n";

bool is_separator(const std::vector<std::string_view>& cells) {
  for (auto c : cells) {
    for (char ch : c) {
      if (ch != '-' && ch != ':' && ch != ' ') return false;
    }
  }
  return true;  // no cells at all is a separator too
}

// Pipe table from lines[i]; answers the first line after it.
std::size_t write_pipe_table(std::string& out, const std::vector<std::string_view>& lines, std::size_t i) {
  out += kTableOpen;
  // The loop header advances row even on continue, so separator lines are counted and only the
  // very first line can be a header. In "| a | b |", "|---|---|", "| 1 | 2 |" the rows are 0, 1
  // and 2, and row 1 is skipped.
  for (std::size_t row = 0; i < lines.size() && trim(lines[i]).starts_with('|'); ++i, ++row) {
    std::vector<std::string_view> cells;
    for (auto piece : text::split_on_char(trim(lines[i]), U'|')) {
      auto cell = trim(piece);
      // The pipes at both ends of a line leave empty pieces, which are dropped: "| a | b |" gives
      // the cells a and b.
      if (!cell.empty()) cells.push_back(cell);
    }
    if (is_separator(cells)) continue;
    write_row(out, row == 0, cells);
  }
  out += "</table>\n";
  return i;
}

std::size_t write_tab_table(std::string& out, const std::vector<std::string_view>& lines, std::size_t i) {
  std::size_t end = i;
  while (end < lines.size() && lines[end].find('\t') != std::string_view::npos) ++end;
  // A single line has nothing to be the header of, so it is written as data; from two lines on,
  // the first is the header.
  bool has_header = end - i >= 2;
  out += kTableOpen;
  for (std::size_t row = 0; i < end; ++i, ++row) {
    std::vector<std::string_view> cells;
    for (auto piece : text::split_on_char(lines[i], U'\t')) cells.push_back(trim(piece));
    write_row(out, has_header && row == 0, cells);
  }
  out += "</table>\n";
  return end;
}

std::size_t write_list(std::string& out, const std::vector<std::string_view>& lines, std::size_t i) {
  out += "<ul style=\"padding-left:20px;margin:8px 0;\">\n";
  for (; i < lines.size() && is_bullet(trim(lines[i])); ++i) {
    fmt::format_to(std::back_inserter(out), "<li style=\"margin:4px 0;line-height:1.5;\">{}</li>\n",
                   render_html_section(trim(lines[i]).substr(2)));
  }
  out += "</ul>\n";
  return i;
}

}  // namespace report_html_detail

// Works in one pass, so an ampersand it adds is not escaped again. Text that is already escaped
// would be, so callers pass raw text.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
      default:
        out += c;
    }
  }
  return out;
}

std::string render_html_section(std::string_view content) {
  // Escaping comes first: done after the loop, it would turn the added tags into visible text. It
  // leaves asterisks alone, so the markers are still found.
  std::string escaped = escape_html(content);
  std::string_view s = escaped;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "**") == 0) {
      std::size_t close = s.find("**", i + 2);
      // In "a **b** c" the marker opens at 2 and closes at 5, so inner is 5 - 2 - 2 = 1 character
      // from index 4 and the scan goes on at 7. Without a closing marker the rest of the content
      // is bold.
      std::string_view inner =
          s.substr(i + 2, close == std::string_view::npos ? std::string_view::npos : close - i - 2);
      out += "<strong>";
      out += inner;
      out += "</strong>";
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string render_report_html(std::string_view text, std::string_view title) {
  using namespace report_html_detail;
  std::string out;
  out.reserve(text.size() * 2 + 1024);
  out +=
      "<div style=\"font-family:'Segoe UI',Roboto,Arial,sans-serif;max-width:600px;margin:0 "
      "auto;background:#ffffff;color:#1a1a1a;padding:24px;border-radius:8px;\">\n";
  fmt::format_to(std::back_inserter(out),
                 "<div style=\"background:#1e293b;color:#ffffff;padding:16px 20px;border-radius:6px 6px 0 "
                 "0;margin:-24px -24px 20px -24px;\"><h2 style=\"margin:0;font-size:18px;font-weight:600;\">{}</h2>"
                 "</div>\n",
                 escape_html(title));

  auto lines = text::split_lines(text);
  std::size_t i = 0;
  // Each branch must advance i or the loop would not end. The table and list writers do, because
  // the test that picks them also holds for the first line they check. Order matters: a bullet
  // line with a TAB inside starts a table, since TAB is tested before the bullet.
  while (i < lines.size()) {
    auto t = trim(lines[i]);
    if (t.empty()) {
      ++i;
    } else if (t.starts_with('|')) {
      i = write_pipe_table(out, lines, i);
    } else if (t.find('\t') != std::string_view::npos) {
      i = write_tab_table(out, lines, i);
    } else if (is_bullet(t)) {
      i = write_list(out, lines, i);
    } else {
      // The space after the hashes keeps the three tests apart, so their order is free; "#### x"
      // and "#x" match none and become paragraphs.
      if (t.starts_with("### ")) {
        fmt::format_to(std::back_inserter(out),
                       "<h4 style=\"margin:16px 0 8px;color:#334155;font-size:14px;\">{}</h4>\n",
                       render_html_section(t.substr(4)));
      } else if (t.starts_with("## ")) {
        fmt::format_to(std::back_inserter(out),
                       "<h3 style=\"margin:16px 0 8px;color:#1e293b;font-size:15px;\">{}</h3>\n",
                       render_html_section(t.substr(3)));
      } else if (t.starts_with("# ")) {
        fmt::format_to(std::back_inserter(out),
                       "<h2 style=\"margin:16px 0 8px;color:#1e293b;font-size:17px;\">{}</h2>\n",
                       render_html_section(t.substr(2)));
      } else {
        fmt::format_to(std::back_inserter(out), "<p style=\"margin:8px 0;line-height:1.6;\">{}</p>\n",
                       render_html_section(t));
      }
      ++i;
    }
  }

  out += "<hr style=\"border:none;border-top:1px solid #e2e8f0;margin:20px 0 12px;\">\n";
  out +=
      "<p style=\"font-size:11px;color:#94a3b8;margin:0;\">Sent by Kelo — automated analysis, please review before "
      "acting.</p>\n";
  out += "</div>";
  return out;
}

}  // namespace kelo
