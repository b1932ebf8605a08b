/*
 * Reads the JSON arguments of a browser call into a BrowserCall, or refuses them with a sentence
 * that says why. read_browser_call first brings the member names to one spelling, then checks the
 * action, profile, target and node, then gathers the tabs, the address or the act request. Acts
 * are read by read_request, which calls itself for the actions of a batch and adds to the same
 * call. The normalised arguments end up in params, from which on_tab makes a copy aimed at a given
 * tab. browser_move and browser_destination answer single questions about raw arguments through
 * the same reading.
 */
#include "safety/browser_call.hpp"

#include "safety/sentinel.hpp"

#include <map>
#include <set>
#include <vector>

namespace kelo::safety {

namespace browser_call_detail {

using nlohmann::json;
using Names = std::set<std::string, std::less<>>;

// The members of the tool's own schema.
const Names& call_members() {
  // A name missing here makes read_browser_call refuse the whole call. There is no "actions" among
  // them, so a batch can only be given inside "request".
  static const Names names = {
      "action",     "target",     "node",      "profile",   "targetUrl",   "url",       "targetId",   "limit",
      "maxChars",   "mode",       "snapshotFormat", "refs", "interactive", "compact",   "depth",      "selector",
      "frame",      "labels",     "fullPage",  "ref",       "element",     "type",      "level",      "paths",
      "inputRef",   "timeoutMs",  "accept",    "promptText", "kind",       "doubleClick", "button",   "modifiers",
      "text",       "submit",     "slowly",    "key",       "delayMs",     "startRef",  "endRef",     "values",
      "fields",     "width",      "height",    "timeMs",    "textGone",    "loadState", "fn",         "request"};
  return names;
}

// What the `/act` route and its `batch` read of a request.
const Names& request_members() {
  static const Names names = {"kind",   "targetId",  "ref",       "doubleClick", "button",     "modifiers", "text",
                              "submit", "slowly",    "key",       "delayMs",     "startRef",   "endRef",    "startSelector",
                              "endSelector", "values", "fields",  "width",       "height",     "timeMs",    "selector",
                              "url",    "loadState", "textGone",  "timeoutMs",   "fn",         "actions",   "stopOnError"};
  return names;
}

// The members the tool copies into the request of an `act` given without one.
const Names& act_members() {
  // Each of these must also stand in request_members, or read_request would refuse the request
  // built from them.
  static const Names names = {"targetId", "ref",    "doubleClick", "button", "modifiers", "text",     "submit", "slowly",
                              "key",      "delayMs", "startRef",   "endRef", "values",    "fields",   "width",  "height",
                              "timeMs",   "textGone", "selector",  "url",    "loadState", "fn",       "timeoutMs"};
  return names;
}

const Names& actions() {
  static const Names names = {"status", "start",      "stop",    "profiles", "tabs",   "open",   "focus",  "close",
                              "snapshot", "screenshot", "navigate", "console", "pdf",   "upload", "dialog", "act"};
  return names;
}

// The actions the gateway runs on a tab.
const Names& tab_actions() {
  static const Names names = {"act",      "focus",   "close", "snapshot", "screenshot",
                              "navigate", "console", "pdf",   "upload",   "dialog"};
  return names;
}

const Names& act_kinds() {
  static const Names names = {"batch",          "click", "close",  "drag",   "evaluate", "fill", "hover",
                              "scrollIntoView", "press", "resize", "select", "type",     "wait"};
  return names;
}

// Kinds that change nothing on the page (a `wait` with `fn` runs a script).
const Names& reading_kinds() {
  static const Names names = {"hover", "scrollIntoView", "resize", "close", "wait"};
  return names;
}

// Kelo's profiles of the gateway's browser, both the extension relay.
const Names& profiles() {
  static const Names names = {"chrome", "openclaw"};
  return names;
}

// The gateway also reads a member by its snake-case name ("target_url").
std::string snake_case(std::string_view key) {
  // An underscore goes in only where a capital follows a small letter or a digit: "targetUrl"
  // becomes "target_url", while of two capitals in a row the second gets none.
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      char before = i ? key[i - 1] : '\0';
      if ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9')) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Maps "timeout_ms" back to "timeoutMs", built once from call_members. Names that have no
// capitals, such as "url", are left out, since they are found in call_members directly.
const std::map<std::string, std::string, std::less<>>& camel_of_snake() {
  static const auto map = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& name : call_members()) {
      auto snake = snake_case(name);
      if (snake != name) m.emplace(std::move(snake), name);
    }
    return m;
  }();
  return map;
}

// The reason has to continue the sentence "the browser call ...", so callers begin it with a verb.
std::string refused(std::string why) { return "the browser call " + why + ", so it did not run"; }

std::string trimmed(const std::string& s) {
  auto from = s.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but white space has no first character to find and comes back empty, which the
  // callers treat like an absent member.
  if (from == std::string::npos) return {};
  auto to = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(from, to - from + 1);
}

// A text member, trimmed as the gateway trims it: nothing when absent or
// null, an error when it is no text.
Result<std::string> text(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error{refused("gives '" + key + "' as something other than text")};
  return trimmed(it->get<std::string>());
}

// The outermost request has depth 0, so a request at depth 8 is still read and one at depth 9 is
// refused. This bounds the recursion of read_request.
constexpr int kDeepestBatch = 8;

// What a request of `kind` writes into the page, by the members the gateway
// hands on for it: a typed text, a form's field values, the options chosen.
void note_written(const json& request, const std::string& kind, std::vector<std::string>& out) {
  // Numbers are noted as their JSON text, so a field value of 42 is recorded as "42".
  auto add = [&](const json& v) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (v.is_number()) out.push_back(v.dump());
  };
  if (kind == "type") {
    if (auto text = request.find("text"); text != request.end()) add(*text);
  } else if (kind == "fill") {
    if (auto fields = request.find("fields"); fields != request.end() && fields->is_array()) {
      for (const auto& f : *fields) {
        if (f.is_object() && f.contains("value")) add(f["value"]);
      }
    }
  } else if (kind == "select") {
    if (auto values = request.find("values"); values != request.end() && values->is_array()) {
      for (const auto& v : *values) add(v);
    }
  }
}

// One request of an `act` or one action of its batch: its members known,
// the tabs it names into `tabs`.
Status read_request(const json& request, int depth, BrowserCall& call, std::vector<std::string>& tabs, bool& acts) {
  // Must come before items() and the lookups below, which expect an object. The actions of a batch
  // come through here too, so a plain text among them refuses the call.
  if (!request.is_object()) return Error{refused("has an act request that is not an object")};
  if (depth > kDeepestBatch) return Error{refused("nests its batches too deep")};
  for (const auto& [key, value] : request.items()) {
    if (!request_members().contains(key)) return Error{refused("gives its act the member '" + key + "', which Kelo does not know")};
  }
  auto kind = text(request, "kind");
  if (!kind) return Error{kind.error()};
  // A missing kind reads as empty text, which is not a known kind, so it is refused here as well.
  if (!act_kinds().contains(*kind)) return Error{refused("asks for the act '" + *kind + "', which Kelo does not know")};
  // Only the outermost kind is kept: a batch stays "batch" whatever its actions are.
  if (depth == 0) call.kind = *kind;
  auto tab = text(request, "targetId");
  if (!tab) return Error{tab.error()};
  if (!tab->empty()) tabs.push_back(std::move(*tab));
  // A fn that is null or blank text does not make a wait a script, but a fn of another type does.
  const bool script = *kind == "evaluate" || (*kind == "wait" && request.contains("fn") && !request["fn"].is_null() &&
                                                !(request["fn"].is_string() && trimmed(request["fn"].get<std::string>()).empty()));
  if (script) call.runs_script = true;
  // acts is only ever set, never cleared, so one acting step marks the whole request. A batch does
  // not count by itself: one holding only hovers still reads, and one with a hover and a click
  // acts.
  if (script || (!reading_kinds().contains(*kind) && *kind != "batch")) acts = true;
  note_written(request, *kind, call.written);
  if (*kind == "batch") {
    auto list = request.find("actions");
    if (list == request.end() || !list->is_array()) return Error{refused("has a batch without a list of actions")};
    for (const auto& inner : *list) {
      // The inner actions share call, tabs and acts with the outer request, so their written text,
      // scripts and tabs all count for the one call. The first refusal ends the reading.
      if (auto st = read_request(inner, depth + 1, call, tabs, acts); !st) return st;
    }
  }
  return ok();
}

// The request itself gets the tab in any case, but an action in its list only where it already
// names one.
void write_tab(json& request, const std::string& tab) {
  request["targetId"] = tab;
  if (auto list = request.find("actions"); list != request.end() && list->is_array()) {
    for (auto& inner : *list) {
      if (inner.is_object() && inner.contains("targetId")) write_tab(inner, tab);
    }
  }
}

}  // namespace browser_call_detail

Result<BrowserCall> read_browser_call(const nlohmann::json& in) {
  using namespace browser_call_detail;
  if (!in.is_object()) return Error{refused("is not an object")};
  BrowserCall call;
  json p = json::object();
  for (const auto& [key, value] : in.items()) {
    std::string name = key;
    if (!call_members().contains(key)) {
      auto camel = camel_of_snake().find(key);
      if (camel == camel_of_snake().end()) return Error{refused("has the member '" + key + "', which Kelo does not know")};
      name = camel->second;
      // Both spellings may be given if their values are equal. With "target_url" and "targetUrl"
      // that differ, it would be unclear which one was meant.
      if (auto both = in.find(name); both != in.end() && *both != value) {
        return Error{refused("gives '" + name + "' twice ('" + key + "' too), differently")};
      }
    }
    // From here on p holds only the names in call_members, so the checks below need to look for
    // one spelling.
    p[name] = value;
  }
  auto action = text(p, "action");
  // text() gives a trimmed copy for the checks, while p keeps the value as it was given.
  if (!action) return Error{action.error()};
  if (!actions().contains(*action)) return Error{refused("asks for the action '" + *action + "', which Kelo does not know")};
  call.action = *action;
  auto profile = text(p, "profile");
  if (!profile) return Error{profile.error()};
  if (!profile->empty() && !profiles().contains(*profile)) return Error{refused("names the profile '" + *profile + "', not Kelo's browser")};
  auto target = text(p, "target");
  if (!target) return Error{target.error()};
  // An empty target passes like "host", and an empty node passes below; any other value would
  // point at a different browser.
  if (!target->empty() && *target != "host") return Error{refused("asks for the browser of '" + *target + "', not Kelo's")};
  auto node = text(p, "node");
  if (!node) return Error{node.error()};
  if (!node->empty()) return Error{refused("asks for the browser of the node '" + *node + "', not Kelo's")};

  std::vector<std::string> tabs;
  call.takes_tab = tab_actions().contains(call.action);
  if (call.takes_tab) {
    // Only collected here. The act request may name tabs as well, and all of them are compared
    // once everything is read.
    auto tab = text(p, "targetId");
    if (!tab) return Error{tab.error()};
    if (!tab->empty()) tabs.push_back(std::move(*tab));
  }
  if (call.action == "act") {
    json request;
    if (p.contains("request")) {
      for (const auto& [key, value] : p.items()) {
        // targetId and kind may stand beside a request because they are compared with what it
        // says. Any other act member there would be a second, competing description of the act.
        if (key != "targetId" && key != "kind" && act_members().contains(key)) {
          return Error{refused("gives '" + key + "' beside its act request")};
        }
      }
      // The kind beside a request is not read; one that differs is a second call.
      if (p.contains("kind") && p["request"].is_object() && p["kind"] != p["request"].value("kind", json())) {
        return Error{refused("gives an act's kind twice, differently")};
      }
      request = p["request"];
    } else {
      // The flat form is brought into the nested one, so that both take the same path through
      // read_request. A missing kind becomes null and is refused there.
      request = json{{"kind", p.value("kind", json())}};
      for (const auto& key : act_members()) {
        if (auto it = p.find(key); it != p.end()) request[key] = *it;
      }
      // Erased only after the copying, so that each member stands in one place. This also takes
      // targetId out of the top level; its value is already in tabs and in the request.
      for (const auto& key : act_members()) p.erase(key);
      p.erase("kind");
    }
    bool acts = false;
    if (auto st = read_request(request, 0, call, tabs, acts); !st) return Error{st.error()};
    call.move = acts ? BrowserMove::Acts : BrowserMove::Reads;
    // The request is moved only after read_request has accepted it.
    p["request"] = std::move(request);
  } else if (call.action == "open" || call.action == "navigate") {
    call.move = BrowserMove::Goes;
    std::string address;
    for (const char* key : {"targetUrl", "url"}) {
      auto at = text(p, key);
      if (!at) return Error{at.error()};
      // A blank address counts as absent, so the other name can still supply it. If both are
      // filled in, they must agree after trimming.
      if (at->empty()) continue;
      if (!address.empty() && *at != address) return Error{refused("names two addresses (" + address + " and " + *at + ")")};
      address = std::move(*at);
    }
    if (address.empty()) return Error{refused("names no address")};
    call.address = address;
    call.host = address_host(address);
    if (call.host.empty()) call.host = address_host("http://" + address);
    // Both names get the same address, so it does not matter which of them is read later. The move
    // has to come last.
    p["targetUrl"] = address;
    p["url"] = std::move(address);
  } else if (call.action == "upload" || call.action == "dialog") {
    call.move = BrowserMove::Acts;
  }
  for (const auto& tab : tabs) {
    // Comparing each tab with the first is enough to show that all are equal. A call that names no
    // tab passes and leaves call.tab as it was.
    if (tab != tabs.front()) return Error{refused("names two tabs (" + tabs.front() + " and " + tab + ")")};
  }
  if (!tabs.empty()) call.tab = tabs.front();
  call.params = std::move(p);
  return call;
}

nlohmann::json BrowserCall::on_tab(const std::string& id) const {
  // Works on a copy, so one call can be aimed at several tabs in turn. Actions that take no tab
  // get their arguments back unchanged.
  nlohmann::json out = params;
  if (!takes_tab) return out;
  out["targetId"] = id;
  if (auto request = out.find("request"); request != out.end() && request->is_object()) {
    browser_call_detail::write_tab(*request, id);
  }
  return out;
}

std::string BrowserCall::words() const {
  if (action == "upload") return "upload a file";
  if (action == "dialog") return "answer a dialog";
  // Comes before the table of kinds, so a batch with a script somewhere in it is described as
  // running a script and not as acting several times.
  if (runs_script) return "run a script";
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"click", "click"},          {"type", "type text"}, {"fill", "fill in a form"}, {"press", "press a key"},
      {"select", "choose an option"}, {"drag", "drag"},    {"batch", "act several times"}};
  auto it = kinds.find(kind);
  // Kinds without words of their own, such as "hover", are described as "act".
  return it == kinds.end() ? "act" : it->second;
}

BrowserMove browser_move(const nlohmann::json& args) {
  using namespace browser_call_detail;
  // A readable call answers with the move that the full reading found, including a look into its
  // batches. The rest only serves calls that were refused.
  if (auto call = read_browser_call(args)) return call->move;
  // A call that cannot be read (a plan's sketch of one): by its action and kind.
  if (!args.is_object()) return BrowserMove::Reads;
  // An action that is missing or not text counts as empty, and so ends up as Reads below.
  const auto action = args.value("action", json()).is_string() ? args["action"].get<std::string>() : std::string();
  if (action == "open" || action == "navigate") return BrowserMove::Goes;
  if (action == "upload" || action == "dialog") return BrowserMove::Acts;
  if (action != "act") return BrowserMove::Reads;
  // Takes the nested request if there is one, else the arguments themselves, which is where the
  // flat form keeps its kind.
  const json& request = args.contains("request") && args["request"].is_object() ? args["request"] : args;
  const std::string kind = request.value("kind", json()).is_string() ? request["kind"].get<std::string>() : std::string();
  const bool script = kind == "evaluate" || (kind == "wait" && request.contains("fn"));
  // An unknown or missing kind counts as acting. So does a batch, whose actions are not looked at
  // here.
  return reading_kinds().contains(kind) && !script ? BrowserMove::Reads : BrowserMove::Acts;
}

std::string browser_destination(const nlohmann::json& args) {
  auto call = read_browser_call(args);
  // The host is empty for calls that could not be read and for those that go nowhere, so an empty
  // answer does not tell the two apart.
  return call && call->move == BrowserMove::Goes ? call->host : std::string();
}

}  // namespace kelo::safety
