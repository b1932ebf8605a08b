#pragma once
// One call of the gateway's `browser` tool, read as the pinned gateway reads
// it: the tab it runs on, the address it goes to, what it does there. The
// tool takes an address from `targetUrl` (or `target_url`) before `url`; an
// `act` sends its `request` alone to the browser's `/act` route, which takes
// the tab from `request.targetId` (a `batch` checks its actions' tabs
// against that one); the other actions take `targetId` (some also
// `target_id`). The gateway finds a tab by its exact id, else by a unique
// prefix of it, else falls back to the tab used last. Whatever the gateway
// would read another way than this reading does (two tabs, two addresses, a
// member this reading does not know) is not read at all: the call is
// refused.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelo::safety {

// What a call of the gateway's `browser` tool does: reads what is there
// (snapshots, screenshots, the list of tabs), goes to a site (`open`,
// `navigate`), or acts on the page (an `act` that clicks, types, fills,
// presses, selects, drags or runs a script; `upload`; `dialog`).
enum class BrowserMove { Reads, Goes, Acts };

struct BrowserCall {
  std::string action;
  std::string kind;          // an `act`'s kind ("batch" for several)
  BrowserMove move = BrowserMove::Reads;
  bool runs_script = false;  // runs page code: `evaluate`, `wait` with `fn`, either inside a `batch`
  bool takes_tab = false;    // the gateway runs it on a tab (the named one, else one it picks)
  std::string tab;           // the tab it names; empty: none
  std::string address;       // `open`, `navigate`: where it goes
  std::string host;          // the address's host (a bare name is taken as http://)
  // What an act writes into the page: the text typed, the values of the
  // fields filled, the options chosen, those of a batch's actions too.
  std::vector<std::string> written;
  // The call with every member in the form the gateway reads first
  // (`targetUrl`, not `target_url`), an `act` as its `request`.
  nlohmann::json params;
  // The call, run on `tab`: written where the gateway reads the tab.
  nlohmann::json on_tab(const std::string& tab) const;
  // What it does, in the words of a prompt ("click", "run a script", ...).
  std::string words() const;
};

// The call as the gateway reads it, or why it cannot be judged (what the
// agent hears).
Result<BrowserCall> read_browser_call(const nlohmann::json& params);

// What a call does, for a call as a plan writes it too (read loosely: what
// cannot be read reads, goes or acts by its action and kind alone).
BrowserMove browser_move(const nlohmann::json& args);
// The host a browser call goes to (`open`, `navigate`); empty for any other.
std::string browser_destination(const nlohmann::json& args);

}  // namespace kelo::safety
