/*
 * Answers skill catalogue requests over HTTP from lists and maps that a test fills in and may
 * change between requests. A request first takes a scripted reply if its path has one, then is
 * matched by path to browse, search, detail or download, and otherwise ends in a JSON 404. The
 * setters and the handler share this state under one mutex. Adding a skill feeds detail and
 * download only, so browse and search results have to be set separately.
 */
#include "fakes/skill_hub.hpp"

#include <algorithm>

namespace kelo::test {

using nlohmann::json;

namespace skill_hub_detail {

// Returns the first match exactly as sent, with no percent-decoding. A missing key and a key with
// an empty value both give an empty string.
std::string query_value(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    auto part = query.substr(pos, end - pos);
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace skill_hub_detail

SkillHub::SkillHub() {
  server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

json SkillHub::browse_item(const std::string& slug, std::string display_name) {
  return json{{"slug", slug},
              {"displayName", display_name.empty() ? slug : display_name},
              {"summary", "About " + slug},
              {"tags", json{{"latest", "1.0.0"}}},
              {"stats", json{{"downloads", 40}, {"installsAllTime", 15}, {"stars", 3}}},
              {"createdAt", 1'700'000'000'000},
              {"latestVersion", json{{"version", "1.0.0"}}}};
}

void SkillHub::add_skill(const std::string& slug, std::string package, std::uint64_t downloads, std::int64_t created_ms,
                         json moderation, std::string display_name) {
  json skill{{"slug", slug},
             {"displayName", display_name.empty() ? slug : display_name},
             {"summary", "About " + slug},
             {"tags", json{{"latest", "2.0.0"}}},
             {"stats", json{{"downloads", downloads}, {"installsAllTime", 0}, {"stars", 7}}}};
  if (created_ms != 0) skill["createdAt"] = created_ms;
  json detail{{"skill", skill},
              {"latestVersion", json{{"version", "2.0.0"}, {"changelog", "Fixes"}}},
              {"owner", json{{"handle", "ada"}, {"displayName", "Ada"}, {"image", "https://img/ada.png"}}}};
  if (!moderation.is_null()) detail["moderation"] = moderation;
  // Both maps change under one lock, so a request can't find the detail of a new skill without its
  // package.
  std::lock_guard lk(m_);
  details_[slug] = std::move(detail);
  packages_[slug] = std::move(package);
}

void SkillHub::set_browse(std::size_t count, std::size_t page_size, bool cursor_always) {
  std::vector<json> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(browse_item("skill-" + std::to_string(i)));
  set_browse_items(std::move(items), page_size);
  std::lock_guard lk(m_);
  // Has to come after set_browse_items, which resets the flag to false.
  cursor_always_ = cursor_always;
}

void SkillHub::set_browse_items(std::vector<json> items, std::size_t page_size) {
  std::lock_guard lk(m_);
  browse_ = std::move(items);
  page_size_ = page_size;
  cursor_always_ = false;
}

void SkillHub::set_search(std::vector<json> results) {
  std::lock_guard lk(m_);
  search_ = std::move(results);
}

void SkillHub::script(const std::string& path, Reply reply) {
  std::lock_guard lk(m_);
  scripted_[path].push_back(std::move(reply));
}

void SkillHub::script_browse_page(std::size_t page, Reply reply) {
  std::lock_guard lk(m_);
  browse_scripted_[page] = std::move(reply);
}

// Matches by prefix on the path without its query, so "/api/v1/skills" counts the detail requests
// below it as well as browse pages.
std::size_t SkillHub::count(const std::string& prefix) const {
  auto all = const_cast<HttpServer&>(server_).requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) { return r.path().starts_with(prefix); }));
}

Reply SkillHub::answer(const RecordedRequest& r) {
  using namespace skill_hub_detail;
  std::lock_guard lk(m_);
  const std::string path = r.path();
  // Scripted replies are used up in the order they were queued; once the list is empty the path
  // gets its normal answer again.
  if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return reply;
  }
  if (path == "/api/v1/skills") {
    std::string cursor = query_value(r.query(), "cursor");
    // Cursors are the ones handed out below: "p3" means page 3, and no cursor means page 1.
    std::size_t page = cursor.empty() ? 1 : std::stoul(cursor.substr(1));
    // Unlike a path script, a scripted page is not removed, so it answers each later request for
    // that page too.
    if (auto it = browse_scripted_.find(page); it != browse_scripted_.end()) return it->second;
    std::size_t start = (page - 1) * page_size_;
    json items = json::array();
    for (std::size_t i = start; i < std::min(browse_.size(), start + page_size_); ++i) items.push_back(browse_[i]);
    json body{{"items", items}};
    // With 5 items and a page size of 2, page 2 starts at 2 and 4 < 5 gives cursor "p3"; page 3
    // starts at 4, holds one item and gets no cursor unless cursor_always_ is set.
    if (cursor_always_ || start + page_size_ < browse_.size()) body["nextCursor"] = "p" + std::to_string(page + 1);
    return Reply::json(200, body);
  }
  if (path == "/api/v1/search") return Reply::json(200, json{{"results", search_}});
  if (path.starts_with("/api/v1/skills/")) {
    // 15 is the length of "/api/v1/skills/", which leaves the slug.
    auto it = details_.find(path.substr(15));
    if (it == details_.end()) return Reply::json(404, json{{"error", "not found"}});
    return Reply::json(200, it->second);
  }
  if (path == "/api/v1/download") {
    auto it = packages_.find(query_value(r.query(), "slug"));
    if (it == packages_.end()) return Reply::json(404, json{{"error", "not found"}});
    Reply reply = Reply::text(200, it->second);
    reply.content_type = "application/zip";
    return reply;
  }
  return Reply::json(404, json{{"error", "no such path"}});
}

}  // namespace kelo::test
