// Proxy environment variables: which requests they apply to, and that such a
// request goes to the proxy.
#include "service/util/http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "service/util/http/client.h"
#include "tests/support/net/raw_http_server.h"

namespace fennick::http {
namespace {

// Both spellings are listed because a variable left over from the machine that runs the tests
// could decide a case. The class below clears the whole list before it sets anything.
constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets the proxy variables for one test and puts the old ones back after it.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      // The text is copied into a string before unsetenv, since the pointer from getenv need not
      // survive a change to the environment. A variable set to "" is saved too, so it comes back
      // as empty rather than unset.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    // Clearing first removes the variables the test added: they have no entry in saved_, so the
    // second loop alone would leave them set.
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(ProxyTest, WhichRequestsAProxyVariableAppliesTo) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    bool applies;
  };
  const Case cases[] = {
      {{}, "http", "api.example", false},
      {{{"http_proxy", "http://p:3128"}}, "http", "api.example", true},
      {{{"http_proxy", "http://p:3128"}}, "https", "api.example", false},
      // Only the lower-case form counts for http.
      {{{"HTTP_PROXY", "http://p:3128"}}, "http", "api.example", false},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "api.example", true},
      {{{"ALL_PROXY", "http://p:3128"}}, "http", "api.example", true},
      {{{"all_proxy", ""}}, "http", "api.example", false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "*"}}, "https", "api.example", false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "other, .example"}}, "http", "api.example", false},
      {{{"all_proxy", "http://p"}, {"NO_PROXY", "API.example"}}, "http", "api.example", false},
      {{{"all_proxy", "http://p"}, {"no_proxy", "i.example"}}, "http", "api.example", true},
      {{{"all_proxy", "http://p"}, {"no_proxy", "127.0.0.0/8"}}, "http", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original environment and not
    // from the previous case's variables.
    ProxyEnvironment env(c.env);
    std::string trace = c.scheme + "://" + c.host;
    for (const auto& [name, value] : c.env) trace += " " + name + "=" + value;
    SCOPED_TRACE(trace);
    EXPECT_EQ(ProxyApplies(c.scheme, c.host), c.applies);
  }
}

TEST(ProxyTest, RequestGoesThroughTheProxy) {
  auto proxy = testsupport::RawHttpServer::Start([](const testsupport::RawRequest&, int) {
    return testsupport::RawHttpServer::Ok("via proxy");
  });
  ASSERT_NE(proxy, nullptr);
  // Set before the client is built and kept until after the exchange, so the result does not
  // depend on when the client reads the variable.
  ProxyEnvironment env({{"http_proxy", "http://" + proxy->host()}});
  Client client({.max_reply_body = 1000, .user_agent = "test"});
  const std::vector<std::string> lines = {"Accept: application/json"};
  // Names under .invalid do not resolve, so a reply can only have come by way of the proxy.
  auto reply = client.Exchange({.method = "GET",
                                .url = "http://platform.invalid:8080/a?b",
                                .header_lines = &lines,
                                .end = Clock::now() + std::chrono::seconds(5)});
  ASSERT_TRUE(reply.has_value()) << reply.error().reason;
  EXPECT_EQ(reply->body, "via proxy");
  const auto requests = proxy->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy needs the absolute URL in the request line to know where to go; a direct request would
  // carry only "/a?b".
  EXPECT_TRUE(requests[0].bytes.starts_with("GET http://platform.invalid:8080/a?b HTTP/1.1\r\n"))
      << requests[0].bytes;
}

}  // namespace
}  // namespace fennick::http
