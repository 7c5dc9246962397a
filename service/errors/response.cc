#include "service/errors/response.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace fennick::errors {

Error MakeResponseError(ResponseError record) {
  Error e(record.Text());
  e.response_ = std::make_shared<const ResponseError>(std::move(record));
  return e;
}

namespace {

// A predefined error: its message is a plain text (none holds a "%").
Error predefined(std::int64_t code, std::string message) {
  ResponseError record;
  record.Code = code;
  record.Message = std::move(message);
  record.StatusCode = code;
  return MakeResponseError(std::move(record));
}

}  // namespace

const Error ErrBadRequest = predefined(400, "请求发生错误");
const Error ErrInvalidParent = predefined(400, "无效的父级节点");
const Error ErrNotAllowDeleteWithChild = predefined(400, "含有子级，不能删除");
const Error ErrNotAllowDelete = predefined(400, "资源不允许删除");
const Error ErrInvalidUserName = predefined(400, "无效的用户名");
const Error ErrInvalidPassword = predefined(400, "无效的密码");
const Error ErrInvalidUser = predefined(400, "无效的用户");
const Error ErrUserDisable = predefined(400, "用户被禁用，请联系管理员");
const Error ErrNoPerm = predefined(401, "无访问权限");
const Error ErrInvalidToken = predefined(401, "令牌失效");
const Error ErrNotToken = predefined(401, "未找到令牌");
const Error ErrNotFound = predefined(404, "资源不存在");
const Error ErrMethodNotAllow = predefined(405, "方法不被允许");
const Error ErrTooManyRequests = predefined(429, "请求过于频繁");
const Error ErrInternalServer = predefined(500, "服务器发生错误");

}  // namespace fennick::errors
