/*
 * Pins what an error says and what it carries through layers of wrapping. An error always has a
 * text and may also hold a response record, a Redis-nil mark or an unavailable mark. Wrap puts the
 * old text into a new one and drops the record and the nil mark, but keeps the unavailable mark.
 * Code that needs the record or the nil mark therefore has to look before wrapping.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "service/errors/response.h"

namespace fennick::errors {
namespace {

TEST(PredefinedErrorsTest, CodesStatusesAndMessages) {
  struct Case {
    const char* name;
    // A reference, so the table checks the shared predefined objects themselves and not copies.
    const Error& err;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"ErrBadRequest", ErrBadRequest, 400, "请求发生错误"},
      {"ErrInvalidParent", ErrInvalidParent, 400, "无效的父级节点"},
      {"ErrNotAllowDeleteWithChild", ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {"ErrNotAllowDelete", ErrNotAllowDelete, 400, "资源不允许删除"},
      {"ErrInvalidUserName", ErrInvalidUserName, 400, "无效的用户名"},
      {"ErrInvalidPassword", ErrInvalidPassword, 400, "无效的密码"},
      {"ErrInvalidUser", ErrInvalidUser, 400, "无效的用户"},
      {"ErrUserDisable", ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {"ErrNoPerm", ErrNoPerm, 401, "无访问权限"},
      {"ErrInvalidToken", ErrInvalidToken, 401, "令牌失效"},
      {"ErrNotToken", ErrNotToken, 401, "未找到令牌"},
      {"ErrNotFound", ErrNotFound, 404, "资源不存在"},
      {"ErrMethodNotAllow", ErrMethodNotAllow, 405, "方法不被允许"},
      {"ErrTooManyRequests", ErrTooManyRequests, 429, "请求过于频繁"},
      {"ErrInternalServer", ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.message);
    const ResponseError* r = c.err.response();
    // Stops the test here on a missing record, as the lines below dereference the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    // For these errors the code in the record equals the HTTP status. They are separate fields,
    // though, and a later test sets them to 500 and 503.
    EXPECT_EQ(r->StatusCode, c.code);
    EXPECT_EQ(r->Message, c.message);
    // With no underlying error, the text shown is the record's own message, which is why both
    // comparisons above expect the same string.
    EXPECT_FALSE(r->ERR.has_value());
    EXPECT_EQ(r->Key, "");
  }
}

TEST(ResponseErrorTest, UnderlyingErrorGivesTheText) {
  ResponseError record;
  record.Code = 500;
  record.StatusCode = 500;
  record.Message = "outer message";
  // Once an underlying error is set, its text wins: Message() gives "inner cause", while "outer
  // message" is still there in the record.
  record.ERR = New("inner cause");
  record.Key = "k";
  Error err = MakeResponseError(record);
  EXPECT_EQ(err.Message(), "inner cause");
  ASSERT_NE(err.response(), nullptr);
  EXPECT_EQ(err.response()->Message, "outer message");
  EXPECT_EQ(err.response()->Key, "k");

  // Wrapping the response error keeps its text but makes a plain error.
  Error wrapped = err.Wrap("请求错误: %s");
  EXPECT_EQ(wrapped.Message(), "请求错误: inner cause");
  // The status and code are gone after one wrap, so a caller that answers with them must read the
  // record first.
  EXPECT_EQ(wrapped.response(), nullptr);
}

TEST(PlainErrorTest, NewWrapAndRedisNil) {
  // New takes its text literally, so directives in it are not expanded and need no arguments.
  Error plain = New("text with %s and %d kept");
  EXPECT_EQ(plain.Message(), "text with %s and %d kept");
  EXPECT_EQ(plain.response(), nullptr);
  EXPECT_FALSE(plain.IsRedisNil());

  Error nil = RedisNil();
  EXPECT_TRUE(nil.IsRedisNil());
  EXPECT_EQ(nil.Message(), "redis: nil");
  Error wrapped = nil.Wrap("读取令牌错误: %s");
  EXPECT_EQ(wrapped.Message(), "读取令牌错误: redis: nil");
  // The text still contains "redis: nil", but the mark is gone: the test for a missing key does
  // not go by the text.
  EXPECT_FALSE(wrapped.IsRedisNil());

  // A percent sign in the inner text is not read as a directive.
  EXPECT_EQ(New("50% %s").Wrap("outer: %v").Message(), "outer: 50% %s");
}

// "A dependency was unavailable" survives every layer's prefix, so the job
// handler still sees it on the outermost error.
TEST(PlainErrorTest, UnavailableIsKeptThroughWraps) {
  Error down = New("connection refused").AsUnavailable();
  EXPECT_TRUE(down.IsUnavailable());
  EXPECT_EQ(down.Message(), "connection refused");
  // The last wrap ends up outermost, so its prefix comes first in the message. Two layers are used
  // to show that the mark is passed on by a wrapped error too.
  Error outer = down.Wrap("查询资产错误: %v").Wrap("变量替换错误: %s");
  EXPECT_EQ(outer.Message(), "变量替换错误: 查询资产错误: connection refused");
  EXPECT_TRUE(outer.IsUnavailable());
  EXPECT_FALSE(outer.IsRedisNil());

  // The counterpart: wrapping alone must not set the mark, and a nil reply from Redis does not
  // count as an unavailable dependency.
  EXPECT_FALSE(New("bad id").Wrap("outer: %s").IsUnavailable());
  EXPECT_FALSE(RedisNil().Wrap("outer: %s").IsUnavailable());

  // A response error keeps its record and text.
  ResponseError busy;
  // Code and StatusCode differ here, so the check for 503 cannot pass by reading the wrong field.
  busy.Code = 500;
  busy.Message = "busy";
  busy.StatusCode = 503;
  Error response = MakeResponseError(busy).AsUnavailable();
  EXPECT_TRUE(response.IsUnavailable());
  ASSERT_NE(response.response(), nullptr);
  EXPECT_EQ(response.response()->StatusCode, 503);
  EXPECT_EQ(response.Message(), "busy");
}

}  // namespace
}  // namespace fennick::errors
