// Second-launch links: which arguments become `kelo_protocol` events, and with
// what action and parameters.
#include "platform/deep_link.hpp"
#include "platform_support.hpp"

#include <gtest/gtest.h>

using namespace kelo;
using nlohmann::json;

namespace {

TEST(DeepLink, ArgumentsBecomeActionsAndParams) {
  struct Case {
    const char* arg;
    json expected;  // null: no event
  } cases[] = {
      {"kelo://checkout/success?session_id=x", {{"action", "checkout/success"}, {"params", {{"session_id", "x"}}}}},
      {"kelo://checkout/", {{"action", "checkout/"}, {"params", json::object()}}},
      {"kelo://checkout//done?a=1&a=2", {{"action", "checkout/done"}, {"params", {{"a", "2"}}}}},
      {"kelo://checkout/x?msg=hello+world%21&empty=&flag", {{"action", "checkout/x"},
                                                             {"params", {{"msg", "hello world!"}, {"empty", ""}, {"flag", ""}}}}},
      {"kelo://checkout/x?bad=%zz%4", {{"action", "checkout/x"}, {"params", {{"bad", "%zz%4"}}}}},
      {"kelo://checkout/x?k=%FF", {{"action", "checkout/x"}, {"params", {{"k", "\xEF\xBF\xBD"}}}}},
      {"kelo://checkout/x#frag?no=1", {{"action", "checkout/x"}, {"params", json::object()}}},
      {"kelo://auth/callback?access_token=A", {{"action", "auth/callback"},
                                               {"params", {{"access_token", "A"}, {"refresh_token", ""}}}}},
      {"kelo://auth/callback?code=1", {{"action", "auth/callback"},
                                       {"params", {{"access_token", ""}, {"refresh_token", ""}}}}},
      {"kelo://auth/callback?refresh_token=R&access_token=A%2BB", {{"action", "auth/callback"},
                                                                   {"params", {{"access_token", "A+B"}, {"refresh_token", "R"}}}}},
      {"kelo://connect/return?status=ok", {{"action", "connect/return"}, {"params", json::object()}}},
      {"kelo://connect/return with spaces", {{"action", "connect/return"}, {"params", json::object()}}},
      {"kelo://checkout/with space", nullptr},  // does not parse as a URL
      {"kelo://auth/callback?x=\n", nullptr},
      {"KELO://checkout/x", nullptr},
      {"kelo://other/path", nullptr},
      {"/usr/bin/kelo", nullptr},
      {"https://checkout/x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = deep_link_payload(c.arg);
    if (c.expected.is_null()) {
      EXPECT_FALSE(got) << c.arg << " gave " << got->dump();
    } else {
      ASSERT_TRUE(got) << c.arg;
      EXPECT_EQ(*got, c.expected) << c.arg;
    }
  }
}

TEST(DeepLink, SecondLaunchFocusesThenEmitsOneEventPerLinkInOrder) {
  test::RecordingShell shell;
  shell.set_second_instance_handler([](Shell& s, std::vector<std::string> args, std::string cwd) {
    on_second_instance(s, args, cwd);
  });
  shell.deliver({"/usr/bin/kelo", "kelo://connect/return", "--flag", "kelo://checkout/ok?a=1"});
  EXPECT_EQ(shell.steps(), (std::vector<std::string>{"focus:main", "emit:kelo_protocol", "emit:kelo_protocol"}));
  ASSERT_EQ(shell.payloads().size(), 2u);
  EXPECT_EQ(shell.payloads()[0]["action"], "connect/return");
  EXPECT_EQ(shell.payloads()[1]["action"], "checkout/ok");

  test::RecordingShell quiet;
  quiet.set_second_instance_handler([](Shell& s, std::vector<std::string> args, std::string cwd) {
    on_second_instance(s, args, cwd);
  });
  quiet.deliver({"/usr/bin/kelo"});
  EXPECT_EQ(quiet.steps(), (std::vector<std::string>{"focus:main"}));
}

}  // namespace
