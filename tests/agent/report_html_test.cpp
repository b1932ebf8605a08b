#include "agent/report_html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelo {
namespace {

const std::string kOpen =
    "<div style=\"font-family:'Segoe UI',Roboto,Arial,sans-serif;max-width:600px;margin:0 "
    "auto;background:#ffffff;color:#1a1a1a;padding:24px;border-radius:8px;\">\n";
const std::string kFooter =
    "<hr style=\"border:none;border-top:1px solid #e2e8f0;margin:20px 0 12px;\">\n"
    "<p style=\"font-size:11px;color:#94a3b8;margin:0;\">Sent by Kelo — automated analysis, please review before "
    "acting.</p>\n"
    "</div>";
const std::string kTable = "<table style=\"width:100%;border-collapse:collapse;margin:12px 0;font-size:14px;\">\n";

std::string banner(const std::string& escaped_title) {
  return "<div style=\"background:#1e293b;color:#ffffff;padding:16px 20px;border-radius:6px 6px 0 0;margin:-24px "
         "-24px 20px -24px;\"><h2 style=\"margin:0;font-size:18px;font-weight:600;\">" +
         escaped_title + "</h2></div>\n";
}
std::string th(const std::string& c) {
  return "<th style=\"padding:8px 12px;border:1px solid #e2e8f0;text-align:left;background:#f1f5f9;\">" + c + "</th>";
}
std::string td(const std::string& c) {
  return "<td style=\"padding:8px 12px;border:1px solid #e2e8f0;text-align:left;\">" + c + "</td>";
}
std::string p(const std::string& c) { return "<p style=\"margin:8px 0;line-height:1.6;\">" + c + "</p>\n"; }
std::string li(const std::string& c) { return "<li style=\"margin:4px 0;line-height:1.5;\">" + c + "</li>\n"; }
const std::string kUl = "<ul style=\"padding-left:20px;margin:8px 0;\">\n";

// The body between the banner and the footer.
std::string body_of(const std::string& text) {
  auto html = render_report_html(text, "T");
  auto head = kOpen + banner("T");
  EXPECT_TRUE(html.starts_with(head)) << html;
  EXPECT_TRUE(html.ends_with(kFooter)) << html;
  if (!html.starts_with(head) || !html.ends_with(kFooter)) return html;
  return html.substr(head.size(), html.size() - head.size() - kFooter.size());
}

TEST(ReportHtml, FrameTitleAndFooterAreExact) {
  EXPECT_EQ(render_report_html("", "Q1 <\"Sales\"> & 'co'"),
            kOpen + banner("Q1 &lt;&quot;Sales&quot;&gt; &amp; 'co'") + kFooter);
  EXPECT_EQ(render_report_html("\n\r\n   \n", kReportTitle), kOpen + banner("Kelo Report") + kFooter);
}

TEST(ReportHtml, BlocksByRule) {
  struct Case {
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      // pipe table: header, separator row gives nothing, data row; "||" gives no empty cell
      {"| Name | Qty |\n|---|:--:|\n| a || **b** |\n", kTable + "<tr>\n" + th("Name") + th("Qty") + "</tr>\n<tr>\n" +
                                                           td("a") + td("<strong>b</strong>") + "</tr>\n</table>\n"},
      // a row of pipes only is a separator too; the table ends at the first non-pipe line
      {"| x |\n| |\nafter", kTable + "<tr>\n" + th("x") + "</tr>\n</table>\n" + p("after")},
      // TAB table of one line: data cells only
      {"a\tb", kTable + "<tr>\n" + td("a") + td("b") + "</tr>\n</table>\n"},
      // TAB table of two lines: header first; two TABs in a row give an empty cell; cells trimmed
      {"  h1\th2 \n x \t\ty",
       kTable + "<tr>\n" + th("h1") + th("h2") + "</tr>\n<tr>\n" + td("x") + td("") + td("y") + "</tr>\n</table>\n"},
      // bullets of both kinds, one list, ended by an empty line
      {"- one\n  * **two**\n\n- three",
       kUl + li("one") + li("<strong>two</strong>") + "</ul>\n" + kUl + li("three") + "</ul>\n"},
      {"### small\n## mid\n# big",
       "<h4 style=\"margin:16px 0 8px;color:#334155;font-size:14px;\">small</h4>\n"
       "<h3 style=\"margin:16px 0 8px;color:#1e293b;font-size:15px;\">mid</h3>\n"
       "<h2 style=\"margin:16px 0 8px;color:#1e293b;font-size:17px;\">big</h2>\n"},
      // no rule for these: paragraphs
      {"#### four\n#tag\n1. first\nx | y |\n-dash",
       p("#### four") + p("#tag") + p("1. first") + p("x | y |") + p("-dash")},
      // CR LF line ends and surrounding white space
      {"  hello \r\n\r\nworld", p("hello") + p("world")},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.text), c.body) << c.text;
}

TEST(ReportHtml, SectionsEscapeAndBold) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a **b** c", "a <strong>b</strong> c"},
      {"*single* stays", "*single* stays"},
      {"**open to the end", "<strong>open to the end</strong>"},
      {"****", "<strong></strong>"},
      {"**a *b* c**", "<strong>a *b* c</strong>"},
      {"<b>&\"'</b>", "&lt;b&gt;&amp;&quot;'&lt;/b&gt;"},
      {"**<x>**", "<strong>&lt;x&gt;</strong>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_html_section(c.in), c.out) << c.in;
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
  // Escaping reaches table cells too.
  EXPECT_EQ(body_of("| <a> | \"q\" |"),
            kTable + "<tr>\n" + th("&lt;a&gt;") + th("&quot;q&quot;") + "</tr>\n</table>\n");
}

}  // namespace
}  // namespace kelo
