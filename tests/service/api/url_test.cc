/*
 * Pins the exact text of request URLs, from escaped pieces to the joined whole. Paths and queries
 * follow different rules: a space becomes %20 in a path but "+" in a query. FormPath fills a
 * template and yields a plain and a raw path, and UrlText prefers a raw path when one is given, so
 * an escaped slash inside an argument survives.
 */
#include "service/api/url.h"

#include <gtest/gtest.h>

#include "service/util/json/json.h"

namespace fennick::api {
namespace {

TEST(EscapePathTest, KeepsOnlyTheUrlPathCharacters) {
  struct Case {
    std::string plain;
    std::string path;
    std::string segment;
  };
  // The two forms differ only in the slash, which a segment must escape to remain one segment.
  // Escaping goes byte by byte, so é, two bytes in UTF-8, gives %C3%A9. The explicit length 5
  // keeps the NUL from ending the string early.
  const Case cases[] = {
      {"core/user/u1", "core/user/u1", "core%2Fuser%2Fu1"},
      {"a b", "a%20b", "a%20b"},
      {"-_.~$&+,:;=@", "-_.~$&+,:;=@", "-_.~$&+,:;=@"},
      {"a?b#c%d", "a%3Fb%23c%25d", "a%3Fb%23c%25d"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"é", "%C3%A9", "%C3%A9"},
      {std::string("a\0b\r\n", 5), "a%00b%0D%0A", "a%00b%0D%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.plain), c.path) << c.plain;
    EXPECT_EQ(EscapePathSegment(c.plain), c.segment) << c.plain;
  }
}

TEST(EncodeQueryTest, QueryDocumentComesOutByteForByte) {
  json::Value document = {{"filter", {{"uid", "a b"}}}};
  auto text = json::Marshal(document);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(EncodeQuery({{"query", *text}}),
            "query=%7B%22filter%22%3A%7B%22uid%22%3A%22a+b%22%7D%7D");
}

TEST(EncodeQueryTest, SortsNamesAndFormEncodes) {
  EXPECT_EQ(EncodeQuery({}), "");
  // Names are sorted whatever order they are passed in, so the same parameters give the same text.
  EXPECT_EQ(EncodeQuery({{"query", "{}"}, {"archive", "true"}}), "archive=true&query=%7B%7D");
  EXPECT_EQ(EncodeQuery({{"a b", "x*y/z~-_."}}), "a+b=x%2Ay%2Fz~-_.");
  EXPECT_EQ(EncodeQuery({{"q", "&=+%"}}), "q=%26%3D%2B%25");
  // The codec escapes HTML-sensitive characters before the form encoding.
  auto text = json::Marshal(json::Value{{"k", "<&>"}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(EncodeQuery({{"query", *text}}),
            "query=%7B%22k%22%3A%22%5Cu003c%5Cu0026%5Cu003e%22%7D");
}

// All five parameters are strings, so swapping raw_query and raw_path still compiles. A raw path
// without a query needs "" in fourth place.
Url MakeUrl(std::string scheme, std::string host, std::string path, std::string raw_query = "",
            std::string raw_path = "") {
  return Url{std::move(scheme), std::move(host), std::move(path), std::move(raw_query),
             std::move(raw_path)};
}

TEST(UrlTextTest, JoinsTheParts) {
  // A missing leading slash is added and an existing one is not doubled. An empty path still gives
  // "/".
  EXPECT_EQ(UrlText(MakeUrl("http", "h:1", "core/user")), "http://h:1/core/user");
  EXPECT_EQ(UrlText(MakeUrl("http", "h:1", "/core/user")), "http://h:1/core/user");
  EXPECT_EQ(UrlText(MakeUrl("https", "h", "a b", "x=1")), "https://h/a%20b?x=1");
  EXPECT_EQ(UrlText(MakeUrl("http", "h", "")), "http://h/");
  // The raw path is used as it stands. Escaping the plain a/b would give two segments, and
  // escaping a%2Fb again would give a%252Fb.
  EXPECT_EQ(UrlText(MakeUrl("http", "h", "a/b", "", "a%2Fb")), "http://h/a%2Fb");
}

TEST(FormPathTest, EachArgumentIsOneSegment) {
  auto path = FormPath("core/ext/%s/%s", {"t/x", "a b"});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(path->plain, "core/ext/t/x/a b");
  EXPECT_EQ(path->raw, "core/ext/t%2Fx/a%20b");

  auto plain = FormPath("spm/project", {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->raw, "spm/project");

  // Only "." and ".." have a special meaning as URL segments, so three dots are an ordinary
  // argument.
  auto dots = FormPath("core/user/%s", {"..."});
  ASSERT_TRUE(dots.has_value());
  EXPECT_EQ(dots->raw, "core/user/...");
}

TEST(FormPathTest, RefusesArgumentsThatLeaveTheirSegment) {
  // URL resolution removes dot segments, so core/user/.. would address core instead of a user.
  // Percent-escaping cannot help, since dots are unreserved characters.
  for (std::string_view arg : {".", ".."}) {
    auto path = FormPath("core/user/%s", {arg});
    ASSERT_FALSE(path.has_value()) << arg;
    EXPECT_NE(path.error().Message().find(arg), std::string::npos);
  }
  // Too few and too many arguments are both refused, so no placeholder or argument is dropped
  // silently.
  EXPECT_FALSE(FormPath("core/user/%s", {}).has_value());
  EXPECT_FALSE(FormPath("core/user", {"x"}).has_value());
}

}  // namespace
}  // namespace fennick::api
