/*
 * Checks which catalogue skills are suggested for a plan and when planning announces them.
 * Keywords are looked for in the instruction and in the names of the plan's tools, installed
 * skills are left out, and the rest is put in alphabetical order and cut to two. One test calls
 * suggest_skills directly with a file prepared for each case; the other runs a whole plan and
 * reads the event it sends.
 */
#include "agent/dependency_gate.hpp"
#include "agent/skill_suggestions.hpp"
#include "plan_rig.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelo::agent {
namespace {

class TestCatalogue : public CuratedCatalogue {
 public:
  explicit TestCatalogue(std::vector<models::CuratedEntry> e) : entries_(std::move(e)) {}
  std::vector<models::CuratedEntry> entries() const override { return entries_; }

 private:
  std::vector<models::CuratedEntry> entries_;
};

models::CuratedEntry entry(std::string slug, std::vector<std::string> keywords) {
  models::CuratedEntry e;
  // Has to come before the move below, after which the text of slug can no longer be relied on.
  e.display_name = "Name of " + slug;
  e.slug = std::move(slug);
  e.suggested_for = std::move(keywords);
  return e;
}

safety::PlanStep tool(std::string name) {
  safety::PlanStep s;
  s.tool = std::move(name);
  return s;
}

std::vector<std::string> slugs(const std::vector<SkillSuggestion>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.slug);
  return out;
}

TEST(SkillSuggestions, MatchSortInstalledAndKeywords) {
  test::TempDir dir;
  // The calendar skills stand out of order and in three spellings, so that sorting and case
  // folding both show.
  TestCatalogue catalogue({entry("c-skill", {"calendar"}), entry("a-skill", {"Calendar"}), entry("b-skill", {"CALENDAR"}),
                           entry("gh", {"github"}), entry("mail", {"Tell"}), entry("none", {}),
                           entry("every", {""})});
  struct Case {
    std::string name;
    std::string installed;  // installed_skills.json, "-" for none
    std::string instruction;
    std::vector<std::string> tools;
    std::vector<std::string> expected;
  };
  // Installed skills are recognised by the object's keys, whatever their values. A file that
  // cannot be parsed or holds no object counts as nothing installed. "Tell" matches inside
  // teller.list_accounts, so part of a tool's name is enough.
  std::vector<Case> cases = {
      {"sorted, two kept", "-", "check my Calendar", {}, {"a-skill", "b-skill"}},
      {"installed skipped", R"({"a-skill": {}, "every": 1})", "check my calendar", {}, {"b-skill", "c-skill"}},
      {"corrupt file", "{not json", "nothing here", {}, {"every"}},
      {"not an object", "[1]", "nothing here", {}, {"every"}},
      {"case on both sides", R"({"every": {}})", "open GitHub", {}, {"gh"}},
      {"keyword inside a tool", R"({"every": {}})", "show my money", {"teller.list_accounts"}, {"mail"}},
      {"all installed", R"({"every": {}, "gh": {}})", "GitHub", {}, {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "installed_skills.json");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // suggest_skills reads it.
    if (c.installed != "-") std::ofstream(dir.path() / "installed_skills.json") << c.installed;
    std::vector<safety::PlanStep> steps;
    for (const auto& t : c.tools) steps.push_back(tool(t));
    EXPECT_EQ(slugs(suggest_skills(&catalogue, dir.path(), c.instruction, steps)), c.expected) << c.name;
  }
  EXPECT_TRUE(suggest_skills(nullptr, dir.path(), "calendar", {}).empty());
}

TEST(SkillSuggestions, PlanningEmitsThemOnlyWithAnApplication) {
  test::PlanRig rig;
  rig.relay(true);
  // "browser" occurs in the tool's name but not in "read the news", so the match shows that
  // planning passes the plan's steps on.
  rig.services->curated = std::make_shared<TestCatalogue>(
      std::vector<models::CuratedEntry>{entry("browse-pro", {"browser"}), entry("unused", {"tax"})});
  rig.model.reply_text(test::planner_reply("allow", json::array({{{"tool", "browser.navigate"}}})));
  ASSERT_TRUE(rig.plan("t1", "read the news"));
  EXPECT_EQ(rig.sink->payloads("skill_suggestion"),
            (std::vector<json>{{{"suggestions", {{{"display_name", "Name of browse-pro"}, {"slug", "browse-pro"}}}},
                                {"task_id", "t1"}}}));
  // Without an application planning still succeeds but sends no event.
  rig.r().set_app(nullptr);
  rig.sink->clear();
  rig.model.reply_text(test::planner_reply("allow", json::array({{{"tool", "browser.navigate"}}})));
  ASSERT_TRUE(rig.plan("t2", "read the news"));
  EXPECT_TRUE(rig.sink->events().empty());
}

}  // namespace
}  // namespace kelo::agent
