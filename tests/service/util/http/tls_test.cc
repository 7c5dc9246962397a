// https against a local TLS server whose certificate a test authority made for
// "localhost": the certificate chain and the host name are both checked.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "service/util/http/client.h"
#include "tests/support/fiber/run_in_fiber.h"

namespace fennick::http {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One certificate authority and one server serve the whole suite, as making keys and starting a
// listener is slow. The state is static for that reason, and each test builds its own client with
// the trust file it wants to try.
class TlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "fennick-tls-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change, and
    // the path is copied to dir_ only after it succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a self-signed authority, then a server key with a signing request, then the server
    // certificate signed by that authority. The name "localhost" goes in as a subjectAltName, the
    // field host name checks look at. The steps are joined by &&, so the first failure ends the
    // script with a non-zero status.
    const std::string script =
        "cd '" + dir_ + "' && printf 'subjectAltName=DNS:localhost\\n' > san.ext && " +
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=test ca' && " +
        "openssl req " + key + " -keyout server.key -out server.csr -subj '/CN=localhost' && " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
        "-out server.pem -days 2 -extfile san.ext";
    // The parentheses run the script in a subshell, so that the redirection silences all of its
    // commands and not just the last.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>((dir_ + "/server.pem").c_str(),
                                                   (dir_ + "/server.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    // Binding happens here and not in the thread, so the port is known before a test builds a URL
    // from it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([] { server_->listen_after_bind(); });
    // Waits at most 500 times 10 ms, about 5 seconds, for the thread to begin accepting.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  static void TearDownTestSuite() {
    // Also runs when the setup stopped halfway, hence the checks. The order matters: stopping
    // makes the listening call return, the join waits for that, and only then may the server the
    // thread was using be destroyed.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    fs::remove_all(dir_);
  }

  // A client that sends every connection for `host` to the server.
  static Client ClientFor(const std::string& host, const std::string& ca_file) {
    const std::string port = std::to_string(port_);
    return Client({.connect_to = {host + ":" + port + ":127.0.0.1:" + port},
                   .max_reply_body = 1000,
                   .connect_time_limit = milliseconds(2000),
                   .ca_file = ca_file});
  }

  static std::expected<Reply, Failure> Get(Client& client, const std::string& host) {
    const std::string url = "https://" + host + ":" + std::to_string(port_) + "/x";
    return client.Exchange({.method = "GET", .url = url, .end = Clock::now() + milliseconds(5000)});
  }

  inline static std::string dir_;
  inline static std::unique_ptr<httplib::SSLServer> server_;
  inline static std::thread thread_;
  inline static int port_ = 0;
};

TEST_F(TlsTest, TrustedCertificateForTheHostIsAccepted) {
  Client client = ClientFor("localhost", dir_ + "/ca.pem");
  // Repeated on one client, so that exchanges after the first, which may build on what the client
  // kept, are covered too.
  for (int i = 0; i < 3; ++i) {
    auto reply = Get(client, "localhost");
    ASSERT_TRUE(reply.has_value()) << reply.error().reason;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "secret");
  }
}

// In fibers the handshake, the request and the reply wait through the loop; the
// certificate checks are the same.
TEST_F(TlsTest, FibersGetTheSameVerifiedExchanges) {
  fiber::Loop loop;
  Client client = ClientFor("localhost", dir_ + "/ca.pem");
  for (int i = 0; i < 3; ++i) {
    auto reply = testsupport::RunInFiber(loop, [&] { return Get(client, "localhost"); });
    ASSERT_TRUE(reply.has_value()) << reply.error().reason;
    EXPECT_EQ(reply->body, "secret");
  }
  // An empty ca_file takes the test authority out of the trusted set, so a refusal has to reach
  // the caller through the fiber as an ordinary failure.
  Client untrusted = ClientFor("localhost", "");
  auto refused = testsupport::RunInFiber(loop, [&] { return Get(untrusted, "localhost"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().reason.find("TLS certificate of localhost refused"), std::string::npos)
      << refused.error().reason;
}

TEST_F(TlsTest, UntrustedOrMismatchedCertificatesAreRefused) {
  struct Case {
    std::string name;
    std::string host;
    std::string ca_file;  // empty: the system's store, which does not hold the test authority
  };
  // Each row breaks one thing: the authority is not trusted, the authority is trusted but the name
  // differs, or the trust file holds the server's certificate in place of its issuer's.
  const Case cases[] = {
      {"unknown authority", "localhost", ""},
      {"other host name", "platform.invalid", dir_ + "/ca.pem"},
      {"certificate as its own authority", "localhost", dir_ + "/server.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = ClientFor(c.host, c.ca_file);
    auto reply = Get(client, c.host);
    ASSERT_FALSE(reply.has_value()) << reply->body;
    EXPECT_EQ(reply.error().kind, Failure::kFailed);
    EXPECT_NE(reply.error().reason.find("certificate"), std::string::npos) << reply.error().reason;
  }
}

TEST_F(TlsTest, MissingTrustFileIsAnError) {
  Client client = ClientFor("localhost", dir_ + "/absent.pem");
  auto reply = Get(client, "localhost");
  ASSERT_FALSE(reply.has_value());
  // The path has to appear in the reason, so that a wrong setting can be told from a server with a
  // bad certificate.
  EXPECT_NE(reply.error().reason.find("absent.pem"), std::string::npos) << reply.error().reason;
}

}  // namespace
}  // namespace fennick::http
