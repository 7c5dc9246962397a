// The one percent-encoder, in the forms its callers use: a form value (the
// OAuth token request), a form value with spaces as "+" (the platform's query
// parameters), and a path with its kept characters (the platform's paths).
#include "service/util/http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace fennick::http {
namespace {

TEST(PercentEncodeTest, KeepsWhatEachFormKeepsAndEncodesTheRest) {
  struct Case {
    std::string text;
    std::string kept;
    bool plus;
    std::string encoded;
  };
  const std::string every = std::string("aZ09-._~ /$&+,:;=@?#%\x00\xff", 23);
  const Case cases[] = {
      {every, "", false, "aZ09-._~%20%2F%24%26%2B%2C%3A%3B%3D%40%3F%23%25%00%FF"},
      {every, "", true, "aZ09-._~+%2F%24%26%2B%2C%3A%3B%3D%40%3F%23%25%00%FF"},
      {every, "$&+,:;=@/", false, "aZ09-._~%20/$&+,:;=@%3F%23%25%00%FF"},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    AppendPercentEncoded(out, c.text, c.kept, c.plus);
    EXPECT_EQ(out, "prefix:" + c.encoded) << c.kept << (c.plus ? " plus" : "");
    if (c.kept.empty() && !c.plus) {
      EXPECT_EQ(PercentEncode(c.text), c.encoded);
    }
  }
}

}  // namespace
}  // namespace fennick::http
