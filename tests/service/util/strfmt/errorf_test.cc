/*
 * Checks both kinds of error made from a format. Errorf gives a plain error that has a message but
 * a null response(), while NewResponse and New400Response attach a response whose Code, StatusCode
 * and text can be read back.
 */
#include "service/util/strfmt/errorf.h"

#include <gtest/gtest.h>

namespace fennick::errors {
namespace {

TEST(ErrorfTest, FormatsThePlainErrorsText) {
  Error err = Errorf("bad %s: %d", "id", 3);
  EXPECT_EQ(err.Message(), "bad id: 3");
  EXPECT_EQ(err.response(), nullptr);
  EXPECT_FALSE(err.IsRedisNil());
  EXPECT_FALSE(err.IsUnavailable());
}

TEST(NewResponseTest, Constructors) {
  Error bad = New400Response("无效的密码");
  // ASSERT rather than EXPECT, because the lines below dereference response() and a null pointer
  // has to end the test here.
  ASSERT_NE(bad.response(), nullptr);
  EXPECT_EQ(bad.Message(), "无效的密码");
  EXPECT_EQ(bad.response()->Code, 400);
  EXPECT_EQ(bad.response()->StatusCode, 400);

  Error missing = NewResponse(404, 404, "资源 %s 不存在", "task-1");
  ASSERT_NE(missing.response(), nullptr);
  EXPECT_EQ(missing.Message(), "资源 task-1 不存在");
  EXPECT_EQ(missing.response()->Message, "资源 task-1 不存在");
  EXPECT_EQ(missing.response()->Code, 404);
  EXPECT_EQ(missing.response()->StatusCode, 404);

  // Code and status are independent in NewResponse.
  Error custom = NewResponse(10001, 422, "x");
  EXPECT_EQ(custom.response()->Code, 10001);
  EXPECT_EQ(custom.response()->StatusCode, 422);
}

TEST(NewResponseTest, MessageAlwaysGoesThroughTheFormatter) {
  EXPECT_EQ(New400Response("100%% done").Message(), "100% done");
  // RuntimeFormat is needed in these two cases: as literals, both formats would be refused at
  // compile time for their argument counts.
  EXPECT_EQ(New400Response(strfmt::RuntimeFormat("count %d")).Message(), "count %!d(MISSING)");
  EXPECT_EQ(NewResponse(500, 500, strfmt::RuntimeFormat("a %s"), "b", "c").Message(),
            "a b%!(EXTRA string=c)");
}

}  // namespace
}  // namespace fennick::errors
