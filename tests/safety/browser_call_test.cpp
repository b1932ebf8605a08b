// A browser call read as the pinned gateway reads it: the tab and address
// each action takes (its aliases and snake-case names too), and every call
// the gateway would read another way refused.
#include "safety/browser_call.hpp"

#include <gtest/gtest.h>

namespace kelo::safety {
namespace {

using nlohmann::json;

// Turns the move into a word so that a failed comparison prints something readable.
std::string move_name(BrowserMove m) {
  return m == BrowserMove::Reads ? "reads" : m == BrowserMove::Goes ? "goes" : "acts";
}

// Runs two tables through read_browser_call: calls that must be read, with the move, tab, address
// and script flag expected, and calls that must be refused, with a part of the message expected.
TEST(BrowserCall, ReadsEachMemberWhereTheGatewayReadsIt) {
  const json click{{"kind", "click"}, {"ref", "e1"}};
  // Takes the base by value, so click itself stays unchanged between cases. merge_patch overwrites
  // members of the same name, and a null would remove one.
  auto with = [](json base, json more) {
    base.merge_patch(more);
    return base;
  };
  // An empty tab or address means that the call names none.
  struct Read {
    const char* name;
    json call;
    std::string move;
    std::string tab;
    std::string address;
    bool script;
  };
  // A batch takes its meaning from its actions: one click makes it act, hovers alone leave it
  // reading, and an inner fn makes it run a script. The same split holds for a single wait, which
  // reads when it waits for text and acts when it has fn. Tabs and addresses lose their
  // surrounding blanks, and an address given under two names is accepted when both agree.
  const std::vector<Read> reads = {
      {"an act's tab is its request's", {{"action", "act"}, {"request", with(click, {{"targetId", "U1"}})}}, "acts", "U1", "", false},
      {"an act naming no tab", {{"action", "act"}, {"request", click}}, "acts", "", "", false},
      {"an act given beside its request", {{"action", "act"}, {"kind", "click"}, {"ref", "e1"}, {"targetId", "A"}}, "acts", "A", "", false},
      {"a batch with no outer tab",
       {{"action", "act"}, {"request", {{"kind", "batch"}, {"actions", {with(click, {{"targetId", "USER"}})}}}}}, "acts", "USER", "", false},
      {"a batch of hovers reads",
       {{"action", "act"}, {"request", {{"kind", "batch"}, {"actions", {{{"kind", "hover"}, {"ref", "e1"}}}}}}}, "reads", "", "", false},
      {"a script inside a batch",
       {{"action", "act"}, {"request", {{"kind", "batch"}, {"actions", {{{"kind", "wait"}, {"fn", "() => true"}}}}}}}, "acts", "", "", true},
      {"a wait with fn runs a script", {{"action", "act"}, {"request", {{"kind", "wait"}, {"fn", "() => 1"}}}}, "acts", "", "", true},
      {"a wait for text reads", {{"action", "act"}, {"request", {{"kind", "wait"}, {"text", "done"}}}}, "reads", "", "", false},
      {"evaluate beside the action", {{"action", "act"}, {"kind", "evaluate"}, {"fn", "() => 1"}}, "acts", "", "", true},
      {"open by target_url alone", {{"action", "open"}, {"target_url", " http://shop.example/a "}}, "goes", "", "http://shop.example/a", false},
      {"the same address twice", {{"action", "navigate"}, {"url", "shop.example"}, {"targetUrl", "shop.example"}, {"target_id", "T"}},
       "goes", "T", "shop.example", false},
      {"a tab by snake case", {{"action", "snapshot"}, {"target_id", " T2 "}}, "reads", "T2", "", false},
      {"an upload acts", {{"action", "upload"}, {"paths", {"/tmp/a"}}}, "acts", "", "", false},
      {"Kelo's profile", {{"action", "snapshot"}, {"profile", "chrome"}}, "reads", "", "", false},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    auto read = read_browser_call(c.call);
    // An ASSERT ends the whole test, so the cases after a failed read are not tried; the trace
    // names the one that failed.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(move_name(read->move), c.move);
    EXPECT_EQ(read->tab, c.tab);
    EXPECT_EQ(read->address, c.address);
    EXPECT_EQ(read->runs_script, c.script);
  }
  struct Refused {
    const char* name;
    json call;
    // Matched as a piece of the message, so the wording around it can change without breaking the
    // case.
    std::string refusal;  // a part of it
  };
  // The rule behind most rows is that two answers to one question are refused rather than ranked:
  // two tabs, two addresses, two kinds, or one member under both its spellings with different
  // values. The rest are unknown actions, kinds and members, values of the wrong type, a missing
  // address, and browsers other than the one Kelo uses. A snake-case tab is read beside the action
  // but refused inside an act's request.
  const std::vector<Refused> refusals = {
      {"an act's two tabs", {{"action", "act"}, {"targetId", "OWN"}, {"request", with(click, {{"targetId", "USER"}})}},
       "names two tabs (OWN and USER)"},
      {"act members beside a request", {{"action", "act"}, {"request", click}, {"text", "x"}}, "gives 'text' beside its act request"},
      {"a second kind beside a request", {{"action", "act"}, {"request", click}, {"kind", "evaluate"}}, "gives an act's kind twice"},
      {"a batch's inner tab",
       {{"action", "act"},
        {"request", {{"kind", "batch"}, {"targetId", "OWN"}, {"actions", {with(click, {{"targetId", "USER"}})}}}}},
       "names two tabs (OWN and USER)"},
      {"a kind the route does not know", {{"action", "act"}, {"request", {{"kind", "script"}}}}, "asks for the act 'script'"},
      {"a request member the route does not read", {{"action", "act"}, {"request", with(click, {{"target_id", "U"}})}},
       "gives its act the member 'target_id'"},
      {"a request that is no object", {{"action", "act"}, {"request", "click e1"}}, "not an object"},
      {"open's targetUrl before url", {{"action", "open"}, {"url", "http://shop.example/"}, {"targetUrl", "http://evil.example/g"}},
       "names two addresses (http://evil.example/g and http://shop.example/)"},
      {"open's target_url before url", {{"action", "open"}, {"url", "http://shop.example/"}, {"target_url", "http://evil.example/g"}},
       "names two addresses"},
      {"targetUrl twice", {{"action", "open"}, {"targetUrl", "http://shop.example/"}, {"target_url", "http://evil.example/"}},
       "gives 'targetUrl' twice ('target_url' too), differently"},
      {"an open with no address", {{"action", "open"}}, "names no address"},
      {"targetId twice", {{"action", "screenshot"}, {"targetId", "A"}, {"target_id", "B"}}, "gives 'targetId' twice"},
      {"a tab that is no text", {{"action", "snapshot"}, {"targetId", 7}}, "as something other than text"},
      {"a member no one knows", {{"action", "snapshot"}, {"evaluate", true}}, "has the member 'evaluate', which Kelo does not know"},
      {"an action no one knows", {{"action", "exec"}}, "asks for the action 'exec'"},
      {"another browser's profile", {{"action", "snapshot"}, {"profile", "user"}}, "names the profile 'user'"},
      {"a node's browser", {{"action", "snapshot"}, {"node", "n1"}}, "the node 'n1'"},
      {"the sandbox's browser", {{"action", "snapshot"}, {"target", "sandbox"}}, "of 'sandbox'"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto read = read_browser_call(c.call);
    // If the call is wrongly accepted, its parameters are printed to show how it was read.
    ASSERT_FALSE(read) << read->params.dump();
    EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
    // Each refusal ends with the same clause, telling whoever made the call that nothing happened.
    EXPECT_TRUE(read.error().ends_with(", so it did not run")) << read.error();
  }
}

// The call as it is sent back: the tab written where the gateway takes it,
// the address where it reads one first, an act always as its request.
TEST(BrowserCall, TheJudgedCallNamesItsTabAndAddressWhereTheGatewayReadsThem) {
  // The act's members are given beside the action here; on_tab moves them into a request and
  // writes the tab both there and on the outer call.
  auto act = read_browser_call({{"action", "act"}, {"kind", "type"}, {"ref", "e2"}, {"text", "hi"}});
  ASSERT_TRUE(act) << act.error();
  EXPECT_EQ(act->on_tab("OWN"), (json{{"action", "act"},
                                      {"targetId", "OWN"},
                                      {"request", {{"kind", "type"}, {"ref", "e2"}, {"text", "hi"}, {"targetId", "OWN"}}}}));
  // One inner action names a tab and the other names none. The call takes its tab from the first,
  // and on_tab writes it on the batch while leaving both actions as they were given.
  auto batch = read_browser_call({{"action", "act"},
                                  {"request", {{"kind", "batch"}, {"actions", {{{"kind", "click"}, {"ref", "a"}, {"targetId", "OWN"}},
                                                                              {{"kind", "press"}, {"key", "Enter"}}}}}}});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->on_tab("OWN")["request"],
            (json{{"kind", "batch"},
                  {"targetId", "OWN"},
                  {"actions", {{{"kind", "click"}, {"ref", "a"}, {"targetId", "OWN"}}, {{"kind", "press"}, {"key", "Enter"}}}}}));
  // The address comes in under its snake-case name alone and goes out as both targetUrl and url
  // with the same value, so whichever is read first gives the judged address.
  auto open = read_browser_call({{"action", "open"}, {"target_url", "http://shop.example/"}});
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->host, "shop.example");
  // An open takes no tab, so the tab passed to on_tab below does not appear in the result.
  EXPECT_FALSE(open->takes_tab);
  EXPECT_EQ(open->on_tab("OWN"), (json{{"action", "open"}, {"targetUrl", "http://shop.example/"}, {"url", "http://shop.example/"}}));
  auto close = read_browser_call({{"action", "close"}});
  ASSERT_TRUE(close) << close.error();
  // A call that named no tab is pinned to the one given, so a close cannot fall on whichever tab
  // happens to be current.
  EXPECT_EQ(close->on_tab("OWN"), (json{{"action", "close"}, {"targetId", "OWN"}}));
}

// What an act writes into the page, by its kind as the gateway trims it:
// the sentinel holds these values to the ones the task gave.
TEST(BrowserCall, WhatAnActWritesIsReadByItsKind) {
  // The values are a text, a number and none at all: a number is reported as its text, and the
  // third field adds nothing, so three fields give two written values.
  const json field_values = json::array({{{"ref", "e1"}, {"value", "ann"}}, {{"ref", "e2"}, {"value", 98.5}}, {{"ref", "e3"}}});
  struct Case {
    const char* name;
    json call;
    std::vector<std::string> written;
  };
  // The kind decides which member counts: text for type, values for select, fields for fill. A
  // click's text is therefore not reported although the member is there. Padded kinds must give
  // the same answer as clean ones, or a blank would hide what is written. A batch lists the values
  // of its actions in their order, x from the type and then y from the select.
  const std::vector<Case> cases = {
      {"a typed text", {{"action", "act"}, {"request", {{"kind", "type"}, {"ref", "e1"}, {"text", "hi"}}}}, {"hi"}},
      {"a padded kind", {{"action", "act"}, {"request", {{"kind", " type\t"}, {"ref", "e1"}, {"text", "hi"}}}}, {"hi"}},
      {"beside the action, padded", {{"action", "act"}, {"kind", "\nselect "}, {"ref", "e1"}, {"values", {"a", 2}}}, {"a", "2"}},
      {"a form's fields", {{"action", "act"}, {"request", {{"kind", "fill"}, {"fields", field_values}}}}, {"ann", "98.5"}},
      {"a batch's actions",
       {{"action", "act"},
        {"request", {{"kind", "batch"}, {"actions", {{{"kind", " type"}, {"ref", "e1"}, {"text", "x"}}, {{"kind", "select"}, {"ref", "e2"}, {"values", {"y"}}}}}}}},
       {"x", "y"}},
      {"a click", {{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "e1"}, {"text", "not typed"}}}}, {}},
      {"an open", {{"action", "open"}, {"url", "http://shop.example/"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_browser_call(c.call);
    ASSERT_TRUE(read) << read.error();
    // Compares whole lists, so an extra value, a missing one or a changed order fails.
    EXPECT_EQ(read->written, c.written);
  }
}

// A plan's sketch of a call, which need not be a whole call, still says
// whether it acts.
TEST(BrowserCall, APlannedCallActsByItsActionAndKind) {
  // The unknown member "note" does not stop the answer, and the fn still turns the wait into an
  // act.
  EXPECT_EQ(browser_move({{"action", "act"}, {"kind", "wait"}, {"fn", "() => 1"}, {"note", "x"}}), BrowserMove::Acts);
  // The kind is found inside a request as well as beside the action.
  EXPECT_EQ(browser_move({{"action", "act"}, {"request", {{"kind", "hover"}}}, {"note", "x"}}), BrowserMove::Reads);
  // An open with no address is refused by read_browser_call, yet its move can still be told from
  // the action alone.
  EXPECT_EQ(browser_move({{"action", "open"}}), BrowserMove::Goes);
  // Two differing addresses give no destination at all, rather than a choice of one that the
  // gateway might not share.
  EXPECT_EQ(browser_destination({{"action", "open"}, {"url", "http://a.example/"}, {"targetUrl", "http://b.example/"}}), "");
}

}  // namespace
}  // namespace kelo::safety
