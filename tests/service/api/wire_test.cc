// The bytes a platform exchange puts on the wire and how replies are read,
// against a server that works on raw bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/api/transport.h"
#include "tests/support/net/raw_http_server.h"

namespace fennick::api {
namespace {

using testsupport::RawHttpServer;
using testsupport::RawReply;
using testsupport::RawRequest;

// The head fields, their order and spelling are those the platform has always
// received: Host, User-Agent, Accept, the caller's lines in order ("Name;" sent
// with an empty value, "Name:" keeping a field out), then Content-Length and
// Content-Type for the methods with a body.
TEST(WireTest, RequestBytesAreThoseThePlatformKnows) {
  auto server =
      RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok("{}"); });
  ASSERT_NE(server, nullptr);
  const std::string host = "Host: " + server->host() + "\r\n";
  const std::string body = R"({"a":1})";
  const std::vector<std::string> platform = {
      "Content-Type: application/json", "Request-Type: service",    "x-request-project;",
      "Authorization: Bearer t",        "Accept: application/json", "Expect:"};
  const std::string platform_fields =
      "User-Agent: fennick-api-client\r\nContent-Type: application/json\r\n"
      "Request-Type: service\r\nx-request-project:\r\nAuthorization: Bearer t\r\n"
      "Accept: application/json\r\n";
  struct Case {
    std::string method;
    std::vector<std::string> lines;
    const std::string* body;
    std::string sent;  // after the request line and Host, unless Host is given
  };
  const Case cases[] = {
      {"GET", platform, nullptr, host + platform_fields + "\r\n"},
      {"POST", platform, &body, host + platform_fields + "Content-Length: 7\r\n\r\n" + body},
      {"PUT", platform, &body, host + platform_fields + "Content-Length: 7\r\n\r\n" + body},
      {"PATCH", platform, &body, host + platform_fields + "Content-Length: 7\r\n\r\n" + body},
      {"DELETE", platform, nullptr, host + platform_fields + "\r\n"},
      {"POST", platform, nullptr, host + platform_fields + "Content-Length: 0\r\n\r\n"},
      {"PUT",
       {"Accept:"},
       nullptr,
       host + "User-Agent: fennick-api-client\r\nContent-Length: 0\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\n"},
      {"GET",
       {"User-Agent: probe/1", "Host: other"},
       nullptr,
       "Host: other\r\nAccept: */*\r\nUser-Agent: probe/1\r\n\r\n"},
      {"POST",
       {},
       &body,
       host +
           "User-Agent: fennick-api-client\r\nAccept: */*\r\nContent-Length: 7\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n\r\n" +
           body},
  };
  Transport transport({});
  for (const auto& c : cases) {
    auto reply = transport.Exchange({.method = c.method,
                                     .url = "http://" + server->host() + "/a%20b?q=1",
                                     .header_lines = c.lines,
                                     .body = c.body});
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  }
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].bytes, cases[i].method + " /a%20b?q=1 HTTP/1.1\r\n" + cases[i].sent);
    // All over one kept connection.
    EXPECT_EQ(requests[i].connection, 1);
  }
}

}  // namespace
}  // namespace fennick::api
