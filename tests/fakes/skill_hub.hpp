#pragma once
// A stand-in for the skill hub on a loopback HTTP server: browse pages with
// cursors, search, skill detail and package download, answered from what the
// test puts in; any path can be scripted to answer otherwise (a status, bad
// JSON, a hang, an oversized body), and every request is recorded.
#include "fakes/http_server.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

class SkillHub {
 public:
  SkillHub();

  std::string base_url() const { return server_.base_url(); }
  HttpServer& server() { return server_; }

  // A skill the detail and download requests know. `created_ms` 0 leaves
  // `createdAt` out.
  void add_skill(const std::string& slug, std::string package, std::uint64_t downloads = 1000,
                 std::int64_t created_ms = 0, nlohmann::json moderation = nullptr, std::string display_name = "");
  // The browse list: `count` items, `page_size` a page; with `cursor_always`
  // every page has a next cursor, else only pages before the last.
  void set_browse(std::size_t count, std::size_t page_size, bool cursor_always = false);
  void set_browse_items(std::vector<nlohmann::json> items, std::size_t page_size);
  void set_search(std::vector<nlohmann::json> results);
  // The next request of that path (and its n-th browse page, from 1) gets this.
  void script(const std::string& path, Reply reply);
  void script_browse_page(std::size_t page, Reply reply);

  std::size_t count(const std::string& path_prefix) const;

  static nlohmann::json browse_item(const std::string& slug, std::string display_name = "");

 private:
  Reply answer(const RecordedRequest& r);

  HttpServer server_;
  mutable std::mutex m_;
  std::map<std::string, nlohmann::json> details_;
  std::map<std::string, std::string> packages_;
  std::vector<nlohmann::json> browse_;
  std::size_t page_size_ = 100;
  bool cursor_always_ = false;
  std::vector<nlohmann::json> search_;
  std::map<std::string, std::vector<Reply>> scripted_;
  std::map<std::size_t, Reply> browse_scripted_;
};

}  // namespace kelo::test
