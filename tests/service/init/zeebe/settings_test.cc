/*
 * Checks how ResolveSettings combines a configuration record with environment variables into
 * connection settings, or refuses them with an exact error text. Two tables carry most of the
 * cases: one pairs a record and an environment with the expected address and plaintext flag, the
 * other with the expected message. Single tests cover keep-alive, message size, the CA check on
 * plaintext connections, and the OAuth values with their defaults. The cases share only constants,
 * so they can run in any order.
 */
#include "service/init/zeebe/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/service/init/zeebe/zeebe_test_util.h"

namespace fennick::zeebe {
namespace {

using testing::EnvOf;

// A record, the environment laid over it, and the address and plaintext flag that must come out.
// No case may set client credentials, because the test also expects that no OAuth settings appear.
struct OverrideCase {
  // Becomes part of the test name, so it must be unique within the table and made of letters,
  // digits or underscores.
  const char* name;
  config::Zeebe cfg;
  // A variable left out of the map counts as unset. Setting one to an empty string is a case of
  // its own.
  std::map<std::string, std::string> env;
  std::string address;
  bool plaintext;
};

// Test names and failure messages show the case name.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class OverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideTest, AppliesTheEnvironmentOverTheRecord) {
  const OverrideCase& c = GetParam();
  auto settings = ResolveSettings(c.cfg, EnvOf(c.env));
  // The result is asserted first, since the settings can be read only when there is no error, and
  // the error text explains a failure.
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->gateway_address, c.address);
  EXPECT_EQ(settings->plaintext, c.plaintext);
  EXPECT_FALSE(settings->oauth);
}

// Two records that differ only in the plaintext flag. The cases that switch the transport start
// from the record with the opposite flag, so an ignored variable would show.
const config::Zeebe kPlain = testing::ZeebeAt("zeebe:26500", true);
const config::Zeebe kTls = testing::ZeebeAt("zeebe:26500", false);

INSTANTIATE_TEST_SUITE_P(
    Settings, OverrideTest,
    ::testing::Values(
        OverrideCase{"NothingSet", kPlain, {}, "zeebe:26500", true},
        OverrideCase{"EmptyValuesCountAsUnset",
                     kPlain,
                     {{"ZEEBE_INSECURE_CONNECTION", ""}, {"ZEEBE_HOST", ""}, {"ZEEBE_ADDRESS", ""}},
                     "zeebe:26500",
                     true},
        OverrideCase{"InsecureTrueTurnsPlaintextOn",
                     kTls,
                     {{"ZEEBE_INSECURE_CONNECTION", "true"}},
                     "zeebe:26500",
                     true},
        OverrideCase{"InsecureUpperCaseTurnsPlaintextOff",
                     kPlain,
                     {{"ZEEBE_INSECURE_CONNECTION", "TRUE"}},
                     "zeebe:26500",
                     false},
        OverrideCase{"InsecureOtherWordTurnsPlaintextOff",
                     kPlain,
                     {{"ZEEBE_INSECURE_CONNECTION", "yes"}},
                     "zeebe:26500",
                     false},
        OverrideCase{
            "HostAloneGetsTheDefaultPort", kPlain, {{"ZEEBE_HOST", "gw"}}, "gw:26500", true},
        OverrideCase{"PortAloneGetsTheLoopbackHost",
                     kPlain,
                     {{"ZEEBE_PORT", "1234"}},
                     "127.0.0.1:1234",
                     true},
        OverrideCase{
            "HostAndPort", kPlain, {{"ZEEBE_HOST", "gw"}, {"ZEEBE_PORT", "1234"}}, "gw:1234", true},
        OverrideCase{
            "AddressWhenNoHostOrPort", kPlain, {{"ZEEBE_ADDRESS", "other:9"}}, "other:9", true},
        OverrideCase{"HostWinsOverAddress",
                     kPlain,
                     {{"ZEEBE_HOST", "gw"}, {"ZEEBE_ADDRESS", "other:9"}},
                     "gw:26500",
                     true},
        // The environment alone may name the gateway.
        OverrideCase{"AddressOnlyFromTheEnvironment",
                     testing::ZeebeAt("", true),
                     {{"ZEEBE_ADDRESS", "other:9"}},
                     "other:9",
                     true},
        OverrideCase{"PortWinsOverAddress",
                     kPlain,
                     {{"ZEEBE_PORT", "7"}, {"ZEEBE_ADDRESS", "other:9"}},
                     "127.0.0.1:7",
                     true}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsTest, KeepAliveDefaultsTo45SecondsAndReadsMilliseconds) {
  auto defaults = ResolveSettings(kPlain, EnvOf({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->keep_alive, std::chrono::milliseconds(45000));

  // The variable is a bare number of milliseconds, so 60000 means one minute. A unit such as "10s"
  // is refused, as the failure table shows.
  auto set = ResolveSettings(kPlain, EnvOf({{"ZEEBE_KEEP_ALIVE", "60000"}}));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->keep_alive, std::chrono::milliseconds(60000));
}

TEST(SettingsTest, MaxMessageSizeDefaultsTo32MiBAndTakesTheConfiguredBytes) {
  // 0 selects the default of 32 * 1024 * 1024 = 33554432 bytes, and 2147483647 is the largest
  // value allowed. The configured number is 64 bits wide while the result is an int, so a record
  // can hold values that do not fit and must be refused.
  const struct {
    std::int64_t configured;
    int want;
  } cases[] = {{0, 32 * 1024 * 1024}, {65536, 65536}, {2147483647, 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto settings =
        ResolveSettings(testing::ZeebeAt("127.0.0.1:26500", true, c.configured), EnvOf({}));
    ASSERT_TRUE(settings) << settings.error().Message();
    EXPECT_EQ(settings->max_message_size, c.want);
  }
}

// Like OverrideCase, but with the complete message expected in place of settings.
struct FailureCase {
  const char* name;
  config::Zeebe cfg;
  std::map<std::string, std::string> env;
  std::string error;
};

// Test names and failure messages show the case name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, RefusesWithTheOperatorsText) {
  const FailureCase& c = GetParam();
  auto settings = ResolveSettings(c.cfg, EnvOf(c.env));
  ASSERT_FALSE(settings);
  // The whole text is compared, so a change to the wording of a message has to be made in the
  // table too.
  EXPECT_EQ(settings.error().Message(), c.error);
}

// The smallest environment that asks for OAuth. Either value alone is refused, as OnlySecretGiven
// and OnlyIdGiven show.
const std::map<std::string, std::string> kCredentials = {{"ZEEBE_CLIENT_ID", "id"},
                                                         {"ZEEBE_CLIENT_SECRET", "secret"}};

// Adds entries to the two credentials, so a case names just what it is about.
std::map<std::string, std::string> withCredentials(std::map<std::string, std::string> extra) {
  auto env = kCredentials;
  // Assignment through the index overwrites, so an extra entry wins over a credential with the
  // same name.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Each case has a single defect, and what surrounds it must let that check be reached: the CA case
// needs a TLS record, and the URL and timeout cases need full credentials. The sign in "-5"
// already counts as bad syntax, while a timeout of 0 parses and is refused for its value.
// 99999999999999999999 is about 1e20, more than 64 bits hold, hence out of range. 2147483648 is
// one above the largest message size. A gateway address of "zeebe" or ":26500" has nothing before
// a last colon, so the audience is empty.
INSTANTIATE_TEST_SUITE_P(
    Settings, FailureTest,
    ::testing::Values(
        FailureCase{"NoGatewayAddressAnywhere",
                    testing::ZeebeAt("", true),
                    {{"ZEEBE_ADDRESS", ""}},
                    "zeebe.gatewayAddress is empty: set it, or ZEEBE_ADDRESS or "
                    "ZEEBE_HOST/ZEEBE_PORT"},
        FailureCase{"KeepAliveNotANumber",
                    kPlain,
                    {{"ZEEBE_KEEP_ALIVE", "abc"}},
                    "keep alive must be expressed as positive number of milliseconds: parsing "
                    "\"abc\": invalid syntax"},
        FailureCase{"KeepAliveNegative",
                    kPlain,
                    {{"ZEEBE_KEEP_ALIVE", "-5"}},
                    "keep alive must be expressed as positive number of milliseconds: parsing "
                    "\"-5\": invalid syntax"},
        FailureCase{"KeepAliveWithUnit",
                    kPlain,
                    {{"ZEEBE_KEEP_ALIVE", "10s"}},
                    "keep alive must be expressed as positive number of milliseconds: parsing "
                    "\"10s\": invalid syntax"},
        FailureCase{"KeepAliveTooLarge",
                    kPlain,
                    {{"ZEEBE_KEEP_ALIVE", "99999999999999999999"}},
                    "keep alive must be expressed as positive number of milliseconds: parsing "
                    "\"99999999999999999999\": value out of range"},
        FailureCase{"CaCertificateMissing",
                    kTls,
                    {{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
                    "expected to find CA certificate but no such file at '/nonexistent/ca.pem': "
                    "file not found"},
        FailureCase{"OnlySecretGiven",
                    kTls,
                    {{"ZEEBE_CLIENT_SECRET", "secret"}},
                    "expected to find non-empty client id"},
        FailureCase{"OnlyIdGiven",
                    kTls,
                    {{"ZEEBE_CLIENT_ID", "id"}},
                    "expected to find non-empty client secret"},
        FailureCase{"AddressWithoutColonGivesNoAudience", testing::ZeebeAt("zeebe", false),
                    kCredentials, "expected to find non-empty audience"},
        FailureCase{"AddressStartingWithColonGivesNoAudience", testing::ZeebeAt(":26500", false),
                    kCredentials, "expected to find non-empty audience"},
        FailureCase{"TokenEndpointNotAUrl", kTls,
                    withCredentials({{"ZEEBE_AUTHORIZATION_SERVER_URL", "not a url"}}),
                    "expected to find valid authz server URL 'not a url': Bad scheme"},
        FailureCase{"TokenEndpointNotHttp", kTls,
                    withCredentials({{"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://auth/token"}}),
                    "expected to find valid authz server URL 'ftp://auth/token': unsupported "
                    "scheme \"ftp\""},
        FailureCase{"AuthTimeoutZero", kTls, withCredentials({{"ZEEBE_AUTH_REQUEST_TIMEOUT", "0"}}),
                    "auth request timeout must be expressed as positive number of "
                    "milliseconds: ZEEBE_AUTH_REQUEST_TIMEOUT is 0"},
        FailureCase{"MaxMessageSizeNegative",
                    testing::ZeebeAt("127.0.0.1:26500", true, -1),
                    {},
                    "zeebe.maxMessageSize must be 0 (default 33554432) or a number of bytes up "
                    "to 2147483647, not -1"},
        FailureCase{"MaxMessageSizeBeyondTwoGiB",
                    testing::ZeebeAt("127.0.0.1:26500", true, 2147483648),
                    {},
                    "zeebe.maxMessageSize must be 0 (default 33554432) or a number of bytes up "
                    "to 2147483647, not 2147483648"},
        FailureCase{"AuthTimeoutNotANumber", kTls,
                    withCredentials({{"ZEEBE_AUTH_REQUEST_TIMEOUT", "soon"}}),
                    "auth request timeout must be expressed as positive number of "
                    "milliseconds: parsing \"soon\": invalid syntax"}),
    [](const auto& info) { return info.param.name; });

// The same missing path is an error in CaCertificateMissing, which uses the TLS record. Here the
// connection is plaintext, so the file is not needed and must not stop the start.
TEST(SettingsTest, CaCertificateIsNotCheckedOnAPlaintextConnection) {
  auto settings =
      ResolveSettings(kPlain, EnvOf({{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}}));
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_TRUE(settings->plaintext);
}

TEST(SettingsTest, AudienceIsTheAddressBeforeItsLastColon) {
  EXPECT_EQ(AudienceOfAddress("zeebe.example.com:26500"), "zeebe.example.com");
  // Shows why the last colon counts: cutting at the first one would leave just "[".
  EXPECT_EQ(AudienceOfAddress("[::1]:26500"), "[::1]");
  // With no colon, or with nothing before it, the result is empty and not the whole address. This
  // is what leads to the "non-empty audience" errors in the failure table.
  EXPECT_EQ(AudienceOfAddress("zeebe"), "");
  EXPECT_EQ(AudienceOfAddress(":26500"), "");
}

TEST(SettingsTest, OAuthSettingsFromTheEnvironment) {
  // HOME is set as well, to show that an explicit cache path wins over the default below the home
  // directory. ZEEBE_HOST turns the address into gw.example:26500.
  auto settings = ResolveSettings(
      kTls, EnvOf(withCredentials({{"ZEEBE_HOST", "gw.example"},
                                   {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:1/t"},
                                   {"ZEEBE_AUTH_REQUEST_TIMEOUT", "2500"},
                                   {"ZEEBE_CLIENT_CONFIG_PATH", "/tmp/x/credentials"},
                                   {"HOME", "/home/someone"}})));
  ASSERT_TRUE(settings) << settings.error().Message();
  // The optional is asserted before the lines below read through it.
  ASSERT_TRUE(settings->oauth);
  EXPECT_EQ(settings->oauth->client_id, "id");
  EXPECT_EQ(settings->oauth->client_secret, "secret");
  // The audience follows the overridden address.
  EXPECT_EQ(settings->oauth->audience, "gw.example");
  EXPECT_EQ(settings->oauth->authorization_server_url, "http://127.0.0.1:1/t");
  EXPECT_EQ(settings->oauth->request_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings->oauth->cache_path, "/tmp/x/credentials");
}

TEST(SettingsTest, OAuthDefaults) {
  // Sets only the audience and HOME beside the credentials, so the other values are defaults.
  auto settings = ResolveSettings(
      kTls, EnvOf(withCredentials({{"ZEEBE_TOKEN_AUDIENCE", "aud"}, {"HOME", "/home/someone"}})));
  ASSERT_TRUE(settings) << settings.error().Message();
  ASSERT_TRUE(settings->oauth);
  // The explicit audience replaces "zeebe", which the record's address would give.
  EXPECT_EQ(settings->oauth->audience, "aud");
  EXPECT_EQ(settings->oauth->authorization_server_url, kDefaultAuthorizationServerUrl);
  // The default timeout is 10 seconds.
  EXPECT_EQ(settings->oauth->request_timeout, std::chrono::milliseconds(10000));
  // The default cache file is derived from HOME, in a directory of the service's own.
  EXPECT_EQ(settings->oauth->cache_path, "/home/someone/.fennick/zeebe-credentials.json");
}

}  // namespace
}  // namespace fennick::zeebe
