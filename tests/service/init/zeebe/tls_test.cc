// TLS to the gateway with a CA made at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/init/zeebe/job.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/service/init/zeebe/zeebe_test_util.h"
#include "tests/support/gateway/gateway_sim.h"

namespace fennick::zeebe {
namespace {

namespace fs = std::filesystem;
using testing::EnvOf;
using testsupport::GatewaySim;

// A CA and a server certificate for IP 127.0.0.1 signed by it, made with the
// openssl command.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this class, so the certificates are shared by the tests of a
  // suite and not made anew for each one.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "zeebe-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
    const std::string d = *dir_;
    { std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"; }
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined with && because each needs the files of the one before: the CA, then
    // the server's request, then its signature. A failed step gives a non-zero status for the
    // whole chain.
    const std::string commands =
        "cd " + d + " && openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=fennick-test-ca && openssl req " + key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile "
        "ext.cnf && printf 'not a certificate' > junk.pem";
    // The parentheses make the redirection cover the entire chain and not just its last command.
    ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
    // release() hands the simulator to the raw static pointer, which TearDownTestSuite deletes.
    sim_ = GatewaySim::Start({R"([{"key": 1, "type": "fillin", "retries": 3}])",
                              {"--tls-cert", d + "/server.pem", "--tls-key", d + "/server.key"}})
               .release();
    ASSERT_NE(sim_, nullptr);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    // dir_ is still null if the setup failed before the directory was made, so it is checked
    // before being read.
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  static std::string* dir_;
  static GatewaySim* sim_;
};

std::string* TlsTest::dir_ = nullptr;
GatewaySim* TlsTest::sim_ = nullptr;

struct TlsCase {
  const char* name;
  // The flag in the record, before the insecure variable below is applied to it.
  bool plaintext;
  std::string ca;        // file name in the test directory; empty: none
  std::string insecure;  // ZEEBE_INSECURE_CONNECTION; empty: unset
  // Whether the call must get through to the gateway.
  bool reaches;
};

// Test names and failure messages show the case name.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsCases : public TlsTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsCases, ConnectsOnlyWithTheRightTransport) {
  const TlsCase& c = GetParam();
  std::map<std::string, std::string> env;
  if (!c.ca.empty()) env["ZEEBE_CA_CERTIFICATE_PATH"] = *dir_ + "/" + c.ca;
  if (!c.insecure.empty()) env["ZEEBE_INSECURE_CONNECTION"] = c.insecure;
  auto made = NewZeebe(testing::ZeebeAt(sim_->address(), c.plaintext), EnvOf(env));
  // Making the client succeeds even when the transport is wrong. The mismatch shows only in the
  // first call.
  ASSERT_FALSE(made.error) << made.error->Message();
  Job job;
  job.Key = 1;
  job.Retries = 3;
  auto sent = FailJob(*made.client, job, "%s", c.name);
  // Runs before the checks, so a failed assertion cannot skip it.
  made.cleanup();
  if (c.reaches) {
    EXPECT_TRUE(sent) << sent.error().Message();
  } else {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message().rfind("fail job 1: rpc error: code = Unavailable", 0), 0u)
        << sent.error().Message();
  }
}

// The insecure variable beats the record both ways: "true" drops TLS and fails although the CA is
// right, while "TRUE" turns TLS on over a plaintext record and connects.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsCases,
    ::testing::Values(TlsCase{"TrustsTheConfiguredCa", false, "ca.pem", "", true},
                      TlsCase{"SystemRootsDoNotKnowTheTestCa", false, "", "", false},
                      TlsCase{"PlaintextAgainstTlsFails", true, "", "", false},
                      TlsCase{"InsecureTrueTurnsTlsOff", false, "ca.pem", "true", false},
                      TlsCase{"InsecureUpperCaseTurnsTlsOn", true, "ca.pem", "TRUE", true}),
    [](const auto& info) { return info.param.name; });

// junk.pem exists but holds no certificate, so it is the content that is refused, already while
// the client is being made and not at the first call.
TEST_F(TlsTest, CaFileWithoutCertificatesIsRefused) {
  auto made = NewZeebe(testing::ZeebeAt(sim_->address(), false),
                       EnvOf({{"ZEEBE_CA_CERTIFICATE_PATH", *dir_ + "/junk.pem"}}));
  ASSERT_TRUE(made.error);
  EXPECT_FALSE(made.client);
  EXPECT_EQ(made.error->Message(), "credentials: failed to append certificates");
}

}  // namespace
}  // namespace fennick::zeebe
