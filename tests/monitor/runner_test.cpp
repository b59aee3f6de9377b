// The monitor's targets as the command line names them: an internet target
// of one server or of several, a space between, each URL checked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner.h"

namespace {

using velkor::monitor::internet_target;
using velkor::monitor::kind_named;

TEST(Targets, AnInternetTargetOfOneServerOrOfSeveral) {
  struct {
    const char *text;
    std::vector<std::string> urls;  // empty: one server, or none
    const char *name;               // nullptr: refused
    const char *says;
  } cases[] = {
      {"http://a.example/", {}, "http://a.example", ""},
      {"http://a.example http://b.example:8080/", {"http://a.example", "http://b.example:8080"},
       "http://a.example http://b.example:8080", ""},
      {" http://a.example  http://b.example ", {"http://a.example", "http://b.example"},
       "http://a.example http://b.example", ""},
      {"http://a.example ftp://b.example", {}, nullptr, "ftp://b.example"},
      {"http://a.example http://b.example/?q", {}, nullptr, "query"},
      {"   ", {}, nullptr, "base URL"},
  };
  for (const auto &c : cases) {
    std::string why;
    auto t = internet_target(c.text, &why);
    if (!c.name) {
      EXPECT_FALSE(t) << c.text;
      EXPECT_NE(why.find(c.says), std::string::npos) << c.text << ": " << why;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << why;
    EXPECT_EQ(t->urls, c.urls) << c.text;
    EXPECT_EQ(t->name(), c.name) << c.text;
  }
  // the responsiveness test measures one server a target
  std::string why;
  EXPECT_FALSE(kind_named("responsiveness")->parse("http://a.example http://b.example", 0, &why));
  EXPECT_NE(why.find("not several"), std::string::npos) << why;
}

}  // namespace
