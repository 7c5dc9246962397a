#include "service/util/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace fennick::text {
namespace {

TEST(Text, FoldsOnlyAsciiLetters) {
  // Bytes of UTF-8 sequences and punctuation next to the letters stay as they are.
  EXPECT_EQ(ToLower("Content-Type: ÄB@[`{"), "content-type: Äb@[`{");
  EXPECT_EQ(ToUpper("cluster-é_z"), "CLUSTER-é_Z");
}

TEST(Text, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {Case{"Content-Length", "content-length", true}, Case{"", "", true},
                        Case{"bearer", "BEARER", true}, Case{"bearer", "bearer ", false},
                        Case{"[", "{", false}, Case{"@", "`", false}, Case{"É", "é", false}}) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Text, Trim) {
  EXPECT_EQ(Trim(" \t\r\n\v\fvalue with  inner space \r\n"), "value with  inner space");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\vkey\v", " \t\r"), "\vkey\v");  // only the given characters
}

}  // namespace
}  // namespace fennick::text
