/*
 * Pins the texts that configuration records produce and the way their fields are walked.
 * Connection strings are compared whole, including those of empty records. Mode and hook names are
 * matched exactly. VisitFields is checked in both directions: it reports names in a fixed order,
 * and it hands out references through which a record can be filled by name.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace fennick::config {
namespace {

TEST(ConnectionStringTest, Formats) {
  // These records are filled by position, so their member order matters: swapping two string
  // members would still compile and show up only as wrong text below.
  MySQL mysql{"db.local", 3306, "root", "p@ss:w rd", "korvane", "charset=utf8mb4&parseTime=True"};
  Postgres pg{"pg.local", 5432, "admin", "secret", "flows", "disable"};
  MQTT mqtt{"broker", 1883, "user", "pass"};
  RabbitMQ rabbit{"mq", 5672, "guest", "guest", "vh", "ex", "q"};

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Values go in verbatim: the password p@ss:w rd is not escaped, and a "%d" in a host is not
  // taken as a format directive. Empty values keep their separators, so a MySQL record without
  // parameters still ends in "?". The MQTT address leaves out user and password, and the RabbitMQ
  // one leaves out the exchange and queue names.
  const Case cases[] = {
      {"mysql", mysql.DSN(),
       "root:p@ss:w rd@tcp(db.local:3306)/korvane?charset=utf8mb4&parseTime=True"},
      {"mysql without parameters", MySQL{"h", 1, "u", "p", "d", ""}.DSN(), "u:p@tcp(h:1)/d?"},
      {"mysql all empty", MySQL{}.DSN(), ":@tcp(:0)/?"},
      {"postgres", pg.DSN(),
       "host=pg.local port=5432 user=admin dbname=flows password=secret sslmode=disable"},
      {"postgres all empty", Postgres{}.DSN(), "host= port=0 user= dbname= password= sslmode="},
      {"sqlite", Sqlite3{"/var/lib/app.db"}.DSN(), "/var/lib/app.db"},
      {"mqtt", mqtt.DNS(), "tcp://broker:1883"},
      {"mqtt without credentials", MQTT{"broker", 1883, "", ""}.DNS(), "tcp://broker:1883"},
      {"rabbitmq", rabbit.DNS(), "amqp://guest:guest@mq:5672/vh"},
      {"rabbitmq empty vhost", RabbitMQ{"mq", 5672, "u", "p", "", "ex", "q"}.DNS(),
       "amqp://u:p@mq:5672/"},
      {"percent signs kept", MQTT{"h%d", 1, "", ""}.DNS(), "tcp://h%d:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ModeTest, DebugModeAndHooks) {
  struct Case {
    const char* text;
    bool debug;
    bool gorm;
    bool mongo;
  };
  // Matching is exact: "Debug" and "mongo " with a trailing space select nothing, and neither does
  // an empty text. Each accepted word switches on one check and leaves the other two off.
  const Case cases[] = {
      {"debug", true, false, false}, {"Debug", false, false, false},
      {"gorm", false, true, false},  {"Gorm", false, false, false},
      {"mongo", false, false, true}, {"Mongo", false, false, false},
      {"", false, false, false},     {"mongo ", false, false, false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.RunMode = c.text;
    EXPECT_EQ(cfg.IsDebugMode(), c.debug) << c.text;
    LogHook hook = c.text;
    EXPECT_EQ(IsGorm(hook), c.gorm) << c.text;
    EXPECT_EQ(IsMongo(hook), c.mongo) << c.text;
  }
}

// Collects field names in visiting order.
struct NameCollector {
  std::vector<std::string> names;
  // Takes T& so that one collector accepts every field type. For a const record T is deduced as
  // const, and the reference still binds.
  template <typename T>
  void operator()(const char* name, T&) {
    names.push_back(name);
  }
};

template <typename R>
std::vector<std::string> fieldNames(R& record) {
  NameCollector c;
  // The lambda passes each field on to the local collector by reference. The names have to end up
  // in c, which is read on the next line, and not in a copy of it.
  VisitFields(record, [&](const char* name, auto& field) { c(name, field); });
  return c.names;
}

TEST(VisitFieldsTest, NamesInDeclarationOrder) {
  // Const on purpose of the check: visiting has to work on a read-only record as well as on the
  // writable ones below.
  const Log log;
  EXPECT_EQ(fieldNames(log),
            (std::vector<std::string>{"Level", "Format", "Output", "OutputFile", "EnableHook",
                                      "HookLevels", "Hook", "HookMaxThread", "HookMaxBuffer"}));
  Zeebe zeebe;
  EXPECT_EQ(fieldNames(zeebe),
            (std::vector<std::string>{"GatewayAddress", "UsePlaintextConnection", "MaxMessageSize",
                                      "WorkerName", "MaxJobsActive", "Concurrency", "JobTimeout",
                                      "PollInterval", "RequestTimeout", "ActivationBackOffMax",
                                      "DependencyRetryBackOff", "StreamEnabled", "StreamTimeout",
                                      "TenantIds"}));
  Redis redis;
  EXPECT_EQ(fieldNames(redis), (std::vector<std::string>{"Type", "Addrs", "Password", "PoolSize"}));
  Config cfg;
  // Nested sections such as HTTP or Zeebe appear as one name each. The visitor does not descend
  // into them, so a caller that wants their fields has to visit each section itself.
  EXPECT_EQ(fieldNames(cfg),
            (std::vector<std::string>{
                "RunMode", "Swagger", "PrintConfig", "HTTP",       "Log",      "Root",
                "JWTAuth", "Captcha", "RateLimiter", "CORS",       "GZIP",     "Redis",
                "Mongo",   "TSDB",    "Gorm",        "MySQL",      "Postgres", "Sqlite3",
                "MQ",      "MQTT",    "RabbitMQ",    "ApiGateway", "Zeebe"}));
  TSDB tsdb;
  EXPECT_EQ(fieldNames(tsdb),
            (std::vector<std::string>{"DBType", "DBName", "Timeout", "Influx", "Taos"}));
}

TEST(VisitFieldsTest, FieldsAreWritableByName) {
  Redis redis;
  VisitFields(redis, [](const char* name, auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    // The lambda is instantiated once per field type, so the choice has to be made at compile
    // time. With a plain if, assigning a string to the integer field would fail to compile. A type
    // matched by no branch is passed over silently.
    if constexpr (std::is_same_v<T, std::string>) {
      // Building the value from the name proves the pairing: if the visitor reported "Password"
      // for Type, the check below would find "Password-set" there.
      field = std::string(name) + "-set";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      field = 42;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      field = {"a:1", "b:2"};
    }
  });
  EXPECT_EQ(redis.Type, "Type-set");
  EXPECT_EQ(redis.Password, "Password-set");
  EXPECT_EQ(redis.PoolSize, 42);
  EXPECT_EQ(redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
}

}  // namespace
}  // namespace fennick::config
