/*
 * Pins how a server's reply is judged by status, content type and body together, and what the
 * caller's target holds afterwards. Tables of replies, built by one small helper, go through
 * DecodeReply with a plain, null or discarded target. Its success result means nothing was
 * malformed, not that something was decoded. Further tests cover the error text drawn from a reply
 * body and the token parser, whose messages must not leak the token.
 */
#include "service/api/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fennick::api {
namespace {

// Letter case and parameters after the semicolon do not count. The subtype has to be json as a
// whole word, so json-patch passes and jsonx does not. A +json suffix needs a name before it,
// which is why application/+json is refused.
TEST(IsJsonContentTypeTest, RecognisesJsonMediaTypes) {
  struct Case {
    std::string content_type;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api+json; v=1", true},
      {"application/json-patch", true},
      {"text/html", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/xml", false},
      {"json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJsonContentType(c.content_type), c.json) << c.content_type;
  }
}

Response Reply(long status, std::string content_type, std::string body) {
  Response response;
  response.status_code = status;
  response.body = std::move(body);
  // An empty content type leaves the header out altogether, so a row with "" stands for a reply
  // that has no content-type, not for one with a blank value.
  if (!content_type.empty()) response.headers.emplace("content-type", std::move(content_type));
  return response;
}

TEST(DecodeReplyTest, DecodesOnlySuccessfulJsonReplies) {
  struct Case {
    Response response;
    bool decoded;
  };
  // Rows 206 and 299 show that other 2xx codes count as success. 204 is the exception: its body is
  // ignored even when it holds valid JSON. Each false row spoils a single condition and keeps the
  // same good body, so a failure points at that condition.
  const Case cases[] = {
      {Reply(200, "application/json", R"({"a":1})"), true},
      {Reply(206, "application/json", R"({"a":1})"), true},
      {Reply(299, "application/json; charset=utf-8", R"({"a":1})"), true},
      {Reply(204, "application/json", R"({"a":1})"), false},
      {Reply(200, "text/html", R"({"a":1})"), false},
      {Reply(200, "", R"({"a":1})"), false},
      {Reply(404, "application/json", R"({"a":1})"), false},
      {Reply(301, "application/json", R"({"a":1})"), false},
  };
  for (const auto& c : cases) {
    // A string none of the bodies contains, so a skipped decode can be told apart from one that
    // wrote null or an empty object.
    json::Value result = "untouched";
    auto status = DecodeReply(c.response, &result);
    // Skipped replies succeed too. A 404 or an HTML page gives a value here just as a decoded 200
    // does, so the result alone does not tell a caller that the request worked.
    ASSERT_TRUE(status.has_value()) << c.response.status_code;
    if (c.decoded) {
      EXPECT_EQ(result, (json::Value{{"a", 1.0}})) << c.response.status_code;
    } else {
      EXPECT_EQ(result, "untouched") << c.response.status_code;
    }
  }
  // A null target is allowed for a caller that has no use for the body.
  EXPECT_TRUE(DecodeReply(Reply(200, "application/json", "{}"), nullptr).has_value());
}

TEST(DecodeReplyTest, BrokenJsonIsAnError) {
  json::Value result = "untouched";
  // An empty body under a JSON content type is as much an error as a truncated one. On either
  // failure the target keeps its old value, so a caller never sees a half-filled result.
  EXPECT_FALSE(DecodeReply(Reply(200, "application/json", "{"), &result).has_value());
  EXPECT_FALSE(DecodeReply(Reply(200, "application/json", ""), &result).has_value());
  EXPECT_EQ(result, "untouched");
}

// A discarded target has the reply checked as any target would, and keeps nothing.
TEST(DecodeReplyTest, DiscardedTargetIsOnlyChecked) {
  // The body "{" fails with 200 but passes with 204, 404 or text/html, because those replies are
  // not read as JSON at all. The \xff row is well-formed in structure but not valid UTF-8, so the
  // check has to cover the encoding as well.
  const struct {
    Response response;
    bool ok;
  } cases[] = {
      {Reply(200, "application/json", R"({"a":[1,"x"]})"), true},
      {Reply(200, "application/json", "{"), false},
      {Reply(200, "application/json", ""), false},
      {Reply(201, "application/json", "\"\xff\""), false},
      {Reply(204, "application/json", "{"), true},
      {Reply(200, "text/html", "{"), true},
      {Reply(404, "application/json", "{"), true},
  };
  for (const auto& c : cases) {
    json::Value decoded;
    // The full decode serves as the reference: both targets must agree on success and, on failure,
    // on the exact message, so dropping the value does not change what gets reported.
    auto full = DecodeReply(c.response, &decoded);
    json::Value discarded(json::Value::value_t::discarded);
    auto checked = DecodeReply(c.response, &discarded);
    EXPECT_EQ(checked.has_value(), c.ok) << c.response.body;
    EXPECT_EQ(full.has_value(), c.ok) << c.response.body;
    if (!c.ok) {
      EXPECT_EQ(checked.error().Message(), full.error().Message());
    }
    // Holds for the valid bodies too. Writing the parsed value would turn the target into an
    // ordinary one, and its next use would then decode in full.
    EXPECT_TRUE(discarded.is_discarded()) << c.response.body;
  }
}

// The body the request was sent with, when the writer wrote it, spares only
// the check of a reply identical to it: a reply that differs from it in any
// byte is checked, and a target that is not discarded is decoded in full.
TEST(DecodeReplyTest, EchoOfTheWrittenBodyIsNotCheckedAgain) {
  const std::string written = R"({"a":[1,"x"],"b":{"c":null}})";
  // Rows two and three guard the comparison itself. One reply is a prefix of the written body, the
  // other has the written body as its prefix, so comparing over the shorter length would let both
  // through unchecked. The last row differs from the written body yet is valid, so a difference
  // leads to a check and not to a refusal.
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {written, true},
      {written.substr(0, written.size() - 1), false},
      {written + "}", false},
      {R"({"a":[1,"x"],"b":{"c":nul}})", false},
      {R"({"other":true})", true},
  };
  for (const auto& c : cases) {
    json::Value discarded(json::Value::value_t::discarded);
    EXPECT_EQ(DecodeReply(Reply(200, "application/json", c.body), &discarded, written).has_value(),
              c.ok)
        << c.body;
    EXPECT_TRUE(discarded.is_discarded());
  }
  // A default-constructed value is null, not discarded, so it has to be filled even though the
  // reply matches the written body.
  json::Value decoded;
  ASSERT_TRUE(DecodeReply(Reply(200, "application/json", written), &decoded, written).has_value());
  EXPECT_EQ(decoded, json::Unmarshal(written).value());
}

TEST(ReplyErrorTest, IsTheTrimmedBody) {
  // Whitespace goes from both ends, including tabs and carriage returns, while the space inside
  // "not found" stays. The status is not added to the text, so an empty body gives an empty
  // message.
  EXPECT_EQ(ReplyError(Reply(404, "", " \n not found\t\r\n")).Message(), "not found");
  EXPECT_EQ(ReplyError(Reply(404, "", "")).Message(), "");

  // A body up to the limit is kept as it is, bytes and all; a longer one is cut
  // so that no layer above copies megabytes.
  const std::string at_limit(kMaxReplyErrorBytes, 'a');
  EXPECT_EQ(ReplyError(Reply(500, "", at_limit)).Message(), at_limit);
  EXPECT_EQ(ReplyError(Reply(500, "", "bad \xff byte")).Message(), "bad \xff byte");
  // The body is 5 * 1,048,576 bytes of 'b' plus one more. The size check below includes the "..."
  // ending, so the cut has to leave room for it within the limit.
  const std::string huge = std::string(5 << 20, 'b') + "\xff";
  const std::string cut = ReplyError(Reply(500, "", huge)).Message();
  EXPECT_LE(cut.size(), kMaxReplyErrorBytes);
  EXPECT_THAT(cut, ::testing::StartsWith("bbbb"));
  EXPECT_THAT(cut, ::testing::EndsWith("..."));
}

TEST(ParseAuthTokenTest, ReadsTheThreeMembers) {
  // The unknown member x is ignored, so a server may add fields without breaking the parser.
  auto token =
      ParseAuthToken(R"({"tokenType":"Bearer","expiresAt":1700000000,"accessToken":"abc","x":1})");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->ExpiresAt, 1700000000);
  EXPECT_EQ(token->AccessToken, "abc");

  // Member names match whatever their case, and the missing accessToken leaves an empty string.
  // The number is 2^53, the end of the range in which a double holds every integer exactly.
  auto folded = ParseAuthToken(R"({"TokenType":"Bearer","EXPIRESAT":9007199254740992})");
  ASSERT_TRUE(folded.has_value()) << folded.error().Message();
  EXPECT_EQ(folded->TokenType, "Bearer");
  EXPECT_EQ(folded->ExpiresAt, 9007199254740992);
  EXPECT_EQ(folded->AccessToken, "");

  // A null document, a missing member and a null member all leave the defaults and are not errors.
  // Empty text is different: the next test refuses it.
  for (std::string_view empty : {"null", "{}", R"({"tokenType":null,"expiresAt":null})"}) {
    auto token = ParseAuthToken(empty);
    ASSERT_TRUE(token.has_value()) << empty;
    EXPECT_EQ(token->ExpiresAt, 0);
    EXPECT_EQ(token->TokenType, "");
  }
}

TEST(ParseAuthTokenTest, RefusesValuesOfTheWrongKind) {
  // No value is converted to fit: a quoted number, a fraction and 1e300, which is beyond any
  // 64-bit integer, are all refused. So is a document that is valid JSON but neither an object nor
  // null.
  for (std::string_view text : {
           R"({"expiresAt":1.5})",
           R"({"expiresAt":"1700000000"})",
           R"({"expiresAt":1e300})",
           R"({"tokenType":1})",
           R"({"accessToken":{}})",
           R"([1])",
           R"("token")",
           "",
           "{",
       }) {
    EXPECT_FALSE(ParseAuthToken(text).has_value()) << text;
  }
}

TEST(ParseAuthTokenTest, ParseErrorsDoNotQuoteTheToken) {
  // Each text breaks at or inside the token: an unclosed string, a missing quote, a raw newline.
  // JSON parsers often quote what they last read, which here would put the token into logs. The
  // message must still be non-empty, so the failure stays visible.
  for (std::string_view text :
       {R"({"accessToken":"s3cr3t-value)", R"({"accessToken":s3cr3t-value})",
        "{\"accessToken\":\"s3cr3t-value\n\"}"}) {
    auto token = ParseAuthToken(text);
    ASSERT_FALSE(token.has_value()) << text;
    EXPECT_FALSE(token.error().Message().empty());
    EXPECT_EQ(token.error().Message().find("s3cr3t"), std::string::npos) << token.error().Message();
  }
}

}  // namespace
}  // namespace fennick::api
