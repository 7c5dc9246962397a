/*
 * Checks how settings are found, parsed, overridden by environment variables, converted to Config
 * and printed. Most tests are tables: a row writes files into a temporary directory, may set
 * variables, calls Load, and then inspects the Config or compares the stage and text of the error.
 * Rows of a table share that directory and the process environment, so the loops overwrite or
 * remove files and unset variables before the next row. The working directory, the environment,
 * the time zone and the global C belong to the whole process, so these tests cannot run side by
 * side in threads. The last tests cover the fatal log line, the masked print-out and the one-time
 * load into C.
 */
#include "internal/app/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/log/captured_stream.h"

namespace fennick::appconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::CaptureStdout;

// Runs each test in a fresh temporary working directory with its environment
// variables removed afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // The working directory is moved into the new directory because many rows use relative paths
  // such as ./conf/config.yaml.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/fennick-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Symbolic links are resolved so that dir_ is spelled like the working directory the system
    // reports. Expected messages contain this path and are compared exactly.
    dir_ = fs::canonical(pattern);
    fs::current_path(dir_);
  }
  // The process goes back to its old directory before the temporary one is deleted, so it is not
  // left standing in a removed directory.
  void TearDown() override {
    for (const auto& name : env_) ::unsetenv(name.c_str());
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Creates missing parent directories and replaces a file of the same name. Binary mode keeps
  // line ends such as \r\n as given, and the temporary stream closes at the end of the statement,
  // so the text is on disk before Load reads it.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The name is remembered so that TearDown removes the variable even when an ASSERT leaves the
  // test early. Unsetting a name twice does no harm.
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  // Load takes a list of paths; this wraps the common case of a single one.
  std::expected<Config, LoadError> LoadOne(const std::string& path) {
    const std::string paths[] = {path};
    return Load(paths);
  }

  fs::path old_cwd_;
  fs::path dir_;
  std::vector<std::string> env_;
};

// One row of the search table. A row with a check must load; a row without one must fail with the
// given error.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string path;
  std::function<void(const Config&)> check{};  // for a load that succeeds
  // For a load that fails: the text, "<dir>" standing for the test directory; empty
  // for any parse error.
  std::string error{};
};

// A path supplies three things: the directory to search, the base name up to the last dot, and the
// type after it. The search may find a file with another extension, yet the content is parsed as
// the path's type. For ./conf/config.yaml, conf/config.json is found first and read as YAML.
TEST_F(ConfigTest, SearchAndPathArithmetic) {
  // Several rows show the order of the two refusals. With only etc/app.conf present nothing is
  // found, so the error is "Not Found"; once etc/app.json exists the search succeeds and the type
  // "conf" is then refused as unsupported.
  const std::vector<Case> cases = {
      {"json comes first in the search and is parsed as the type of the path",
       {{"conf/config.json", "runmode: yaml-text-in-json-file\n"},
        {"conf/config.yaml", "runmode: from-yaml\n"}},
       "./conf/config.yaml",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "yaml-text-in-json-file"); }},
      {"no directory in the path: nothing to search",
       {{"config.yaml", "runmode: x\n"}},
       "config.yaml",
       nullptr,
       R"(Config File "config" Not Found in "[]")"},
      {"type compared letter for letter once a file is found",
       {{"conf/config.yaml", "runmode: x\n"}},
       "./conf/config.YAML",
       nullptr,
       R"(Unsupported Config Type "YAML")"},
      {"only the exact accepted names are searched",
       {{"conf/config.YAML", "runmode: x\n"}},
       "./conf/config.YAML",
       nullptr,
       R"(Config File "config" Not Found in "[<dir>/conf]")"},
      {"app.conf itself is never read",
       {{"etc/app.conf", "runmode: x\n"}},
       "./etc/app.conf",
       nullptr,
       R"(Config File "app" Not Found in "[<dir>/etc]")"},
      {"app.conf with app.json present: conf is not an accepted type",
       {{"etc/app.conf", "runmode: x\n"}, {"etc/app.json", "{}"}},
       "./etc/app.conf",
       nullptr,
       R"(Unsupported Config Type "conf")"},
      {"the bare base name is searched last",
       {{"etc/app", "{\"runmode\": \"bare\"}"}},
       "etc/app.json",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "bare"); }},
      {"a directory with a candidate's name is not a file",
       {{"etc/config.json/x", ""}, {"etc/config.toml", "runmode = \"toml\"\n"}},
       "etc/config.toml",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "toml"); }},
      {"base name up to the last dot",
       {{"svc/app.conf.json", "{\"runmode\": \"dotted\"}"}},
       "svc/app.conf.json",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "dotted"); }},
      {"trailing dot keeps the type env",
       {{"etc/config.env", "RUNMODE=from-env-file\n"}},
       "etc/config.",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "from-env-file"); }},
      {"leading dot keeps the base name config",
       {{"etc/config.toml", "runmode = \"t\"\n"}},
       "etc/.toml",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "t"); }},
      {"a file name without a dot is refused",
       {{"etc/config.json", "{}"}},
       "./etc/config",
       nullptr,
       R"(Config File "./etc/config" has no type extension)"},
      {"hcl is accepted in the search but not parsed",
       {{"etc/config.hcl", "runmode = \"x\"\n"}},
       "etc/config.hcl",
       nullptr,
       R"(Unsupported Config Type "hcl")"},
      {"a file that does not parse",
       {{"etc/bad.json", "{\"runmode\": "}},
       "etc/bad.json",
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous row must go, since a leftover candidate could win the search. A
    // conf/config.json from the first row would hide a later config.yaml.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    for (const auto& [path, text] : c.files) Write(path, text);
    const auto got = LoadOne(c.path);
    // An empty std::function tests as false, which marks the row as one that must fail.
    if (c.check) {
      // ASSERT returns from the whole test, so the rows after a failing one are not run;
      // SCOPED_TRACE names the row in the output.
      ASSERT_TRUE(got.has_value()) << got.error().error.Message();
      c.check(*got);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // A missing file, an unsupported type and a parse error all belong to the read stage; decoding
    // has not begun.
    EXPECT_EQ(got.error().stage, LoadError::Stage::kRead);
    // Only the prefix is compared here, because the rest of the message depends on the parser.
    if (c.error.empty()) {
      EXPECT_THAT(got.error().error.Message(), StartsWith("While parsing config: "));
      continue;
    }
    std::string want = c.error;
    // The placeholder is five characters long and occurs at most once in a row of this table, so
    // one replacement is enough.
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir_.string());
    EXPECT_EQ(got.error().error.Message(), want);
  }
}

// The base name "two" and the type yaml come from the last path, while the directories of both
// paths are searched. Directory a holds only one.json, so the match is b/two.yaml.
TEST_F(ConfigTest, AbsolutePathAndLastPathWins) {
  Write("a/one.json", R"({"runmode": "one"})");
  Write("b/two.yaml", "runmode: two\n");
  const std::string paths[] = {(dir_ / "a/one.json").string(), (dir_ / "b/two.yaml").string()};
  // Both directories are searched for the last base name and parsed as its type.
  const auto got = Load(paths);
  ASSERT_TRUE(got.has_value()) << got.error().error.Message();
  EXPECT_EQ(got->RunMode, "two");
}

// The same settings in every parsed type decode to the same record.
TEST_F(ConfigTest, EveryParsedTypeGivesTheSameRecord) {
  // The rows differ in more than syntax. Keys come in mixed, lower and upper case, and the
  // addresses are a list in yml but comma text elsewhere. The properties and env rows spell
  // nesting with dots, as in log.level. Quotes around the password in the ini and env rows are not
  // part of the value.
  const std::map<std::string, std::string> files = {
      {"json",
       R"({"RunMode": "debug", "Log": {"Level": 5, "HookLevels": ["a", "b"]},
           "Redis": {"Addrs": "r1:6379,r2:6379", "Password": "p"}, "API": {"Timeout": 30}})"},
      {"yaml",
       "RunMode: debug\nLog:\n  Level: 5\n  HookLevels: [a, b]\nRedis:\n  Addrs: "
       "r1:6379,r2:6379\n  Password: p\nAPI:\n  Timeout: 30\n"},
      {"yml",
       "runmode: debug\nlog: {level: 5, hooklevels: [a, b]}\nredis: {addrs: [r1:6379, "
       "r2:6379], password: p}\napi: {timeout: 30}\n"},
      {"toml",
       "runmode = \"debug\"\n[log]\nlevel = 5\nhooklevels = [\"a\", \"b\"]\n[redis]\naddrs = "
       "\"r1:6379,r2:6379\"\npassword = \"p\"\n[api]\ntimeout = 30\n"},
      {"properties",
       "# comment\nrunmode = debug\nlog.level = 5\nlog.hooklevels = a,b\nredis.addrs = "
       "r1:6379,r2:6379\nredis.password: p\napi.timeout=30\n"},
      {"ini",
       "runmode = debug\n[log]\nlevel = 5\nhooklevels = a,b\n; comment\n[redis]\naddrs = "
       "r1:6379,r2:6379\npassword = \"p\"\n[api]\ntimeout = 30\n"},
      {"env",
       "RUNMODE=debug\nLOG.LEVEL=5\nexport LOG.HOOKLEVELS=a,b\nREDIS.ADDRS=r1:6379,r2:6379\nREDIS."
       "PASSWORD='p'\nAPI.TIMEOUT=30\n"},
  };
  for (const auto& [type, text] : files) {
    SCOPED_TRACE(type);
    Write("t/config." + type, text);
    const auto got = LoadOne("t/config." + type);
    // Removed before the assertions so that the next type finds only its own file. The map runs in
    // alphabetical order, and a leftover config.json would be found ahead of config.properties.
    fs::remove(dir_ / ("t/config." + type));
    ASSERT_TRUE(got.has_value()) << got.error().error.Message();
    EXPECT_EQ(got->RunMode, "debug");
    EXPECT_EQ(got->Log.Level, 5);
    EXPECT_THAT(got->Log.HookLevels, ElementsAre("a", "b"));
    EXPECT_THAT(got->Redis.Addrs, ElementsAre("r1:6379", "r2:6379"));
    EXPECT_EQ(got->Redis.Password, "p");
    EXPECT_EQ(got->API.Timeout, 30);
    // The mode "debug" is what makes this true.
    EXPECT_TRUE(got->IsDebugMode());
  }
}

// The variable for a key is its path in upper case with the dots kept, so log.level is overridden
// by LOG.LEVEL. Rows without that key in the file show that the variable is then ignored.
TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysTheFileSets) {
  const struct {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"variable replaces the file's value",
       "log:\n  level: 4\n",
       {{"LOG.LEVEL", "5"}},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 5); }},
      {"no key in the file, no override",
       "log:\n  format: json\n",
       {{"LOG.LEVEL", "5"}},
       [](const Config& c) {
         // LOG.LEVEL is set to 5 in this row, yet the level keeps its default of 0 because the
         // file has a log section without a level.
         EXPECT_EQ(c.Log.Level, 0);
         EXPECT_EQ(c.Log.Format, "json");
       }},
      {"an empty variable does not override",
       "log:\n  level: 4\n",
       {{"LOG.LEVEL", ""}},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
      {"a list from a comma text",
       "redis:\n  addrs: [a:1]\n",
       {{"REDIS.ADDRS", "x:1,y:2"}},
       [](const Config& c) { EXPECT_THAT(c.Redis.Addrs, ElementsAre("x:1", "y:2")); }},
      {"top-level key, any case in the file",
       "RunMode: file\nFLOWTYPENAME: f\n",
       {{"RUNMODE", "env"}, {"FLOWTYPENAME", "g"}},
       [](const Config& c) {
         EXPECT_EQ(c.RunMode, "env");
         EXPECT_EQ(c.FlowTypeName, "g");
       }},
      {"a null value in the file counts as set",
       "api:\n  host:\n",
       {{"API.HOST", "h:1"}},
       [](const Config& c) { EXPECT_EQ(c.API.Host, "h:1"); }},
      {"truth value from the environment",
       "printconfig: false\n",
       {{"PRINTCONFIG", "true"}},
       [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {"lower-case variable names are not looked up",
       "log:\n  level: 4\n",
       {{"log.level", "6"}},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so no other candidate name can build up in the directory.
    Write("c/config.yaml", c.yaml);
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    const auto got = LoadOne("c/config.yaml");
    // Unset straight after the load and before any assertion, so the next row starts without this
    // row's variables.
    for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
    ASSERT_TRUE(got.has_value()) << got.error().error.Message();
    c.check(*got);
  }
}

// Precedence, lowest first: the file, the dotted variable (only for keys the file
// has), FENNICK_<KEY> or FENNICK_<KEY>_FILE (both at once is an error).
TEST_F(ConfigTest, PrefixedVariablesOverrideFileAndDottedVariables) {
  // A row with a check must load. One with nullptr must fail while decoding, with exactly the text
  // in error.
  const struct {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;    // "<dir>" stands for the test directory
    std::map<std::string, std::string> files;  // value files, relative to the test directory
    std::function<void(const Config&)> check;  // for a load that succeeds
    std::string error{};   // for a load that fails: the whole text, "<dir>" as above
    std::string hidden{};  // a value read from a file that no error may show
  } cases[] = {
      {"file only",
       "log:\n  level: 4\n",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
      {"dotted variable over the file",
       "log:\n  level: 4\n",
       {{"LOG.LEVEL", "5"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 5); }},
      {"FENNICK_ variable over the file",
       "log:\n  level: 4\n",
       {{"FENNICK_LOG_LEVEL", "6"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 6); }},
      {"FENNICK_ variable over the dotted one",
       "log:\n  level: 4\n",
       {{"LOG.LEVEL", "5"}, {"FENNICK_LOG_LEVEL", "6"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 6); }},
      {"keys and sections the file lacks",
       "runmode: file\n",
       {{"FENNICK_REDIS_PASSWORD", "pw"},
        {"FENNICK_API_TIMEOUT", "0x1e"},
        {"FENNICK_FLOWTYPENAME", "fillin"},
        {"FENNICK_REDIS_ADDRS", "a:6379,b:6379"},
        {"FENNICK_PRINTCONFIG", "true"},
        {"FENNICK_ZEEBE_USEPLAINTEXTCONNECTION", "1"},
        {"FENNICK_LOG_OUTPUTFILE", "/var/log/f.log"}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.RunMode, "file");
         EXPECT_EQ(c.Redis.Password, "pw");
         // The text "0x1e" is read by its prefix as hexadecimal: 1 * 16 + 14 = 30.
         EXPECT_EQ(c.API.Timeout, 30);
         EXPECT_EQ(c.FlowTypeName, "fillin");
         // A single variable can fill a list; the text is split at its commas.
         EXPECT_THAT(c.Redis.Addrs, ElementsAre("a:6379", "b:6379"));
         EXPECT_TRUE(c.PrintConfig);
         EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
         // FENNICK_LOG_OUTPUTFILE ends in FILE but not in _FILE, so its text is the value itself
         // and not the path of a file to read.
         EXPECT_EQ(c.Log.OutputFile, "/var/log/f.log");
       }},
      {"a null section is filled",
       "log:\nredis:\n  type: cluster\n",
       {{"FENNICK_LOG_LEVEL", "3"}},
       {},
       [](const Config& c) {
         // "log:" with nothing after it is null, which is treated like an absent section and can
         // be filled. The redis section next to it keeps its own value.
         EXPECT_EQ(c.Log.Level, 3);
         EXPECT_EQ(c.Redis.Type, "cluster");
       }},
      {"the metrics section, keys in any case",
       "Metrics:\n  ADDRESS: 127.0.0.1:9464\n",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.Metrics.Address, "127.0.0.1:9464"); }},
      {"the metrics address from a dotted variable",
       "metrics:\n  address: 127.0.0.1:9464\n",
       {{"METRICS.ADDRESS", "127.0.0.1:9000"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Metrics.Address, "127.0.0.1:9000"); }},
      {"the metrics address from FENNICK_METRICS_ADDRESS without a section",
       "runmode: file\n",
       {{"FENNICK_METRICS_ADDRESS", ":9464"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Metrics.Address, ":9464"); }},
      {"no metrics section: off",
       "runmode: file\n",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.Metrics.Address, ""); }},
      {"a bad file value that a FENNICK_ variable replaces",
       "log:\n  level: high\n",
       {{"FENNICK_LOG_LEVEL", "2"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 2); }},
      {"empty variables do not override",
       "log:\n  level: 4\n",
       {{"FENNICK_LOG_LEVEL", ""}, {"FENNICK_LOG_FORMAT_FILE", ""}},
       {},
       [](const Config& c) {
         // Both forms are covered: an empty plain variable leaves the 4 from the file, and an
         // empty _FILE variable names no file, so it causes no open error.
         EXPECT_EQ(c.Log.Level, 4);
         EXPECT_EQ(c.Log.Format, "");
       }},
      {"lower-case names are not looked up",
       "log:\n  level: 4\n",
       {{"fennick_log_level", "6"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
      {"_FILE",
       "redis:\n  password: from-file\n",
       {{"REDIS.PASSWORD", "dotted"}, {"FENNICK_REDIS_PASSWORD_FILE", "<dir>/s/password"}},
       {{"s/password", "s3cret"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Password, "s3cret"); }},
      {"_FILE drops one trailing newline",
       "runmode: x\n",
       {{"FENNICK_REDIS_PASSWORD_FILE", "<dir>/s/password"},
        {"FENNICK_FLOWTYPENAME_FILE", "<dir>/s/type"},
        {"FENNICK_API_HOST_FILE", "<dir>/s/host"}},
       {{"s/password", "  two lines\n\n"}, {"s/type", "fillin\r\n"}, {"s/host", "h:1\n"}},
       [](const Config& c) {
         // Just one line end is dropped. The content "  two lines\n\n" keeps its leading spaces
         // and its first newline.
         EXPECT_EQ(c.Redis.Password, "  two lines\n");
         // A trailing "\r\n" counts as one line end, so both characters go.
         EXPECT_EQ(c.FlowTypeName, "fillin");
         EXPECT_EQ(c.API.Host, "h:1");
       }},
      {"an empty _FILE does not override",
       "log:\n  format: json\n",
       {{"FENNICK_LOG_FORMAT_FILE", "<dir>/s/format"}},
       {{"s/format", "\n"}},
       [](const Config& c) { EXPECT_EQ(c.Log.Format, "json"); }},
      {"FENNICK_X and FENNICK_X_FILE together",
       "redis:\n  password: p\n",
       {{"FENNICK_REDIS_PASSWORD", "a"}, {"FENNICK_REDIS_PASSWORD_FILE", "<dir>/s/password"}},
       {{"s/password", "file-secret"}},
       nullptr,
       "1 error(s) decoding:\n\n* FENNICK_REDIS_PASSWORD and FENNICK_REDIS_PASSWORD_FILE are "
       "both set; set only one",
       "file-secret"},
      {"a _FILE that does not exist",
       "runmode: x\n",
       {{"FENNICK_REDIS_PASSWORD_FILE", "<dir>/s/missing"}},
       {},
       nullptr,
       "1 error(s) decoding:\n\n* FENNICK_REDIS_PASSWORD_FILE: open <dir>/s/missing: No such "
       "file or directory"},
      {"a _FILE that is a directory",
       "runmode: x\n",
       {{"FENNICK_RUNMODE_FILE", "<dir>/s"}},
       {{"s/x", ""}},
       nullptr,
       "1 error(s) decoding:\n\n* FENNICK_RUNMODE_FILE: read <dir>/s: Is a directory"},
      {"a _FILE without end",
       "runmode: x\n",
       {{"FENNICK_RUNMODE_FILE", "/dev/zero"}},
       {},
       nullptr,
       "1 error(s) decoding:\n\n* FENNICK_RUNMODE_FILE: /dev/zero is larger than 1048576 bytes"},
      {"a bad int names its variable",
       "log:\n  level: 4\n",
       {{"FENNICK_LOG_LEVEL", "high"}},
       {},
       nullptr,
       "1 error(s) decoding:\n\n* cannot parse 'Log.Level' as int: parsing \"high\": invalid "
       "syntax (set by FENNICK_LOG_LEVEL)"},
      {"a bad value from a _FILE shows the path, not the value",
       "runmode: x\n",
       {{"FENNICK_REDIS_POOLSIZE_FILE", "<dir>/s/pool"},
        {"FENNICK_PRINTCONFIG_FILE", "<dir>/s/print"}},
       {{"s/pool", "pool-secret\n"}, {"s/print", "print-secret"}},
       nullptr,
       "2 error(s) decoding:\n\n"
       "* cannot parse 'PrintConfig' as bool: the content of FENNICK_PRINTCONFIG_FILE "
       "(<dir>/s/print) is not valid\n"
       "* cannot parse 'Redis.PoolSize' as int: the content of FENNICK_REDIS_POOLSIZE_FILE "
       "(<dir>/s/pool) is not valid",
       "secret"},
      {"variable errors come first, with the file's own errors after",
       "redis:\n  type: {a: 1}\n",
       {{"FENNICK_API_TIMEOUT", "1"}, {"FENNICK_API_TIMEOUT_FILE", "<dir>/s/t"}},
       {{"s/t", "2"}},
       nullptr,
       "2 error(s) decoding:\n\n"
       "* FENNICK_API_TIMEOUT and FENNICK_API_TIMEOUT_FILE are both set; set only one\n"
       "* 'Redis.Type' expected type 'string', got unconvertible type 'map'"},
      {"a section the file holds as a text stays an error",
       "log: verbose\n",
       {{"FENNICK_LOG_LEVEL", "5"}},
       {},
       nullptr,
       "1 error(s) decoding:\n\n* 'Log' expected a map, got 'string'"},
  };
  // Replaces each placeholder, both in variable values and in expected errors. The search resumes
  // at the replaced position, and it ends because the directory name does not itself contain the
  // placeholder.
  const auto withDir = [this](std::string text) {
    for (auto at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at)) {
      text.replace(at, 5, dir_.string());
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Value files are removed along with the configuration, so a row can rely only on the files it
    // lists.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    Write("p/config.yaml", c.yaml);
    for (const auto& [path, text] : c.files) Write(path, text);
    // The directory name is random, so paths to value files can be completed only at run time.
    for (const auto& [name, value] : c.env) SetEnv(name, withDir(value));
    const auto got = LoadOne("p/config.yaml");
    // A variable left behind would change later rows. FENNICK_REDIS_PASSWORD from an earlier row,
    // together with the FENNICK_REDIS_PASSWORD_FILE of a later one, would end in the "both set"
    // error.
    for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
    if (c.check) {
      ASSERT_TRUE(got.has_value()) << got.error().error.Message();
      c.check(*got);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Problems with variables and their value files count as decode errors, since the
    // configuration file itself was read and parsed.
    EXPECT_EQ(got.error().stage, LoadError::Stage::kDecode);
    // Comparing the full text also fixes the number and the order of the errors. Conversion errors
    // follow the fields of Config and not the variables, so PrintConfig is reported before
    // Redis.PoolSize.
    EXPECT_EQ(got.error().error.Message(), withDir(c.error));
    // The guard is needed because an empty string is a substring of any text, so the check would
    // fail for rows that hide nothing.
    if (!c.hidden.empty()) {
      EXPECT_THAT(got.error().error.Message(), Not(HasSubstr(c.hidden)));
    }
  }
}

// Whatever sets the Redis password, the print-out masks it.
TEST_F(ConfigTest, PrintMasksAPasswordFromPrefixedVariables) {
  // The newline is dropped on reading, so both variables below give the same password.
  Write("s/password", "env-secret\n");
  Write("m/config.yaml", "printconfig: true\n");
  // The two variables are tried one at a time, because setting both at once is an error.
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"FENNICK_REDIS_PASSWORD", "env-secret"},
           {"FENNICK_REDIS_PASSWORD_FILE", (dir_ / "s/password").string()}}) {
    SCOPED_TRACE(name);
    SetEnv(name, value);
    const auto got = LoadOne("m/config.yaml");
    ::unsetenv(name.c_str());
    ASSERT_TRUE(got.has_value()) << got.error().error.Message();
    // This must hold first: if the password had not arrived, the checks for its absence below
    // would pass without proving anything.
    ASSERT_EQ(got->Redis.Password, "env-secret");
    const auto text = MarshalForPrint(*got);
    ASSERT_TRUE(text.has_value());
    // The mask has a fixed length of six, so the ten characters of this password cannot be counted
    // from it.
    EXPECT_THAT(*text, HasSubstr("\"Password\": \"******\""));
    EXPECT_THAT(*text, Not(HasSubstr("env-secret")));
  }
}

// Values of the wrong kind are converted where a sensible reading exists. Integer texts take their
// base from the prefix, so "0x1F" is 31, "010" is octal 8 and "0b101" is 5; 4.9 is cut to 4 and
// true becomes 1. Text made from true is "1", not "true". Comma text is split without trimming or
// dropping, so "a,,b, c" gives four items, but an empty text gives an empty list.
TEST_F(ConfigTest, LenientConversion) {
  const struct {
    std::string json;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"log": {"level": "0x1F"}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, 31); }},
      {R"({"log": {"level": "010"}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, 8); }},
      {R"({"log": {"level": "-12"}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, -12); }},
      {R"({"log": {"level": "0b101"}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, 5); }},
      {R"({"log": {"level": ""}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, 0); }},
      {R"({"log": {"level": true}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, 1); }},
      {R"({"log": {"level": 4.9}})", [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); }},
      {R"({"api": {"timeout": "9223372036854775807"}})",
       [](const Config& c) { EXPECT_EQ(c.API.Timeout, 9223372036854775807); }},
      {R"({"printconfig": "t"})", [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {R"({"printconfig": "FALSE"})", [](const Config& c) { EXPECT_FALSE(c.PrintConfig); }},
      {R"({"printconfig": ""})", [](const Config& c) { EXPECT_FALSE(c.PrintConfig); }},
      {R"({"printconfig": 2})", [](const Config& c) { EXPECT_TRUE(c.PrintConfig); }},
      {R"({"printconfig": 0})", [](const Config& c) { EXPECT_FALSE(c.PrintConfig); }},
      {R"({"runmode": 5})", [](const Config& c) { EXPECT_EQ(c.RunMode, "5"); }},
      {R"({"runmode": 1.5})", [](const Config& c) { EXPECT_EQ(c.RunMode, "1.5"); }},
      {R"({"runmode": 1e21})",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "1000000000000000000000"); }},
      {R"({"runmode": true})", [](const Config& c) { EXPECT_EQ(c.RunMode, "1"); }},
      {R"({"runmode": null})", [](const Config& c) { EXPECT_EQ(c.RunMode, ""); }},
      {R"({"redis": {"addrs": "a,,b, c"}})",
       [](const Config& c) { EXPECT_THAT(c.Redis.Addrs, ElementsAre("a", "", "b", " c")); }},
      {R"({"redis": {"addrs": ""}})",
       [](const Config& c) { EXPECT_THAT(c.Redis.Addrs, IsEmpty()); }},
      {R"({"redis": {"addrs": [1, true, "x"]}})",
       [](const Config& c) { EXPECT_THAT(c.Redis.Addrs, ElementsAre("1", "1", "x")); }},
      {R"({"log": {"hooklevels": 7}})",
       [](const Config& c) { EXPECT_THAT(c.Log.HookLevels, ElementsAre("7")); }},
      {R"({"Log": {"Level": 2}, "LOG": {"FORMAT": "json"}})",
       [](const Config& c) {
         // "Log" and "LOG" name the same section, and their contents are merged: the level comes
         // from the first and the format from the second.
         EXPECT_EQ(c.Log.Level, 2);
         EXPECT_EQ(c.Log.Format, "json");
       }},
      {R"({"unknown": {"x": 1}, "zeebe": {"GatewayAddress": "g:26500", "useplaintextconnection": "1"}})",
       [](const Config& c) {
         // The unknown section before this one is ignored and causes no error.
         EXPECT_EQ(c.Zeebe.GatewayAddress, "g:26500");
         EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Write("l/config.json", c.json);
    const auto got = LoadOne("l/config.json");
    ASSERT_TRUE(got.has_value()) << got.error().error.Message();
    c.check(*got);
  }
}

// YAML gives an unquoted scalar its type first, and the conversion to the field's type comes after
// that. The text in the file and the text in Config can therefore differ.
TEST_F(ConfigTest, YamlScalarsResolveLikeTheirTypes) {
  Write("y/config.yaml",
        "runmode: 0x10\nflowtypename: \"007\"\nprintconfig: True\nlog:\n  level: 0o17\n"
        "  format: ~\n  hook: 1.50\napi:\n  schema: !!str true\n");
  const auto got = LoadOne("y/config.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().error.Message();
  // 0x10 is resolved to the number 16, which is then written as decimal text.
  EXPECT_EQ(got->RunMode, "16");
  // The quotes make this a string, so the leading zeros stay.
  EXPECT_EQ(got->FlowTypeName, "007");
  EXPECT_TRUE(got->PrintConfig);
  // The prefix 0o marks octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(got->Log.Level, 15);
  // A tilde is YAML's null, which leaves the text empty.
  EXPECT_EQ(got->Log.Format, "");
  // The scalar becomes the number 1.5 on the way, and the trailing zero is lost.
  EXPECT_EQ(got->Log.Hook, "1.5");
  // The !!str tag keeps the word as text. Without it the scalar would be a truth value, and a
  // truth value converts to "1".
  EXPECT_EQ(got->API.Schema, "true");
}

// Decoding does not stop at the first bad value: the errors are collected, counted and listed
// together. Paths use the field names of Config whatever the case in the file, and a list item is
// named by its index, as in Log.HookLevels[1].
TEST_F(ConfigTest, ValuesThatCannotBeConvertedFailDecoding) {
  // The two integer rows fail differently: "abc" is not a number at all, while twenty nines are a
  // number beyond the 64-bit maximum of 9223372036854775807. In the third row the file puts
  // printconfig first, yet the RunMode error leads because fields are visited in the order of
  // Config. The text "yes" is not an accepted truth value, unlike "t" or "FALSE".
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"log": {"level": "abc"}})",
       "1 error(s) decoding:\n\n* cannot parse 'Log.Level' as int: parsing \"abc\": invalid "
       "syntax"},
      {R"({"log": {"level": "99999999999999999999"}})",
       "1 error(s) decoding:\n\n* cannot parse 'Log.Level' as int: parsing "
       "\"99999999999999999999\": value out of range"},
      {R"({"printconfig": "yes", "runmode": {"a": 1}, "redis": {"addrs": {"a": 1}}})",
       "3 error(s) decoding:\n\n"
       "* 'RunMode' expected type 'string', got unconvertible type 'map'\n"
       "* cannot parse 'PrintConfig' as bool: parsing \"yes\": invalid syntax\n"
       "* 'Redis.Addrs' expected a list, got 'map'"},
      {R"({"log": "verbose"})", "1 error(s) decoding:\n\n* 'Log' expected a map, got 'string'"},
      {R"({"log": {"hooklevels": ["a", ["b"]]}})",
       "1 error(s) decoding:\n\n* 'Log.HookLevels[1]' expected type 'string', got "
       "unconvertible type 'list'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each row overwrites this file, so the search has a single candidate.
    Write("d/config.json", c.json);
    const auto got = LoadOne("d/config.json");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().stage, LoadError::Stage::kDecode);
    EXPECT_EQ(got.error().error.Message(), c.error);
  }
}

TEST(FatalLineTest, LocalTimeThenFixedTextThenError) {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // In POSIX notation the sign is reversed, so CST-8 is eight hours ahead of UTC and this instant
  // prints as 14:07:08.
  const auto at = std::chrono::system_clock::from_time_t(1709618828);  // 06:07:08 UTC
  // The stage selects the fixed wording between time and error. Two spaces follow the colon, and
  // the line carries its own newline.
  EXPECT_EQ(
      FatalLine(
          {LoadError::Stage::kRead, errors::New("Config File \"config\" Not Found in \"[]\"")}, at),
      "2024/03/05 14:07:08 Fatal error config file:  Config File \"config\" Not Found in "
      "\"[]\"\n");
  EXPECT_EQ(FatalLine({LoadError::Stage::kDecode, errors::New("1 error(s) decoding:")}, at),
            "2024/03/05 14:07:08 unable to decode into struct:  1 error(s) decoding:\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(PrintTest, FieldsInDeclarationOrderWithPasswordMaskedAndEmptyListsNull) {
  // Fields not set below keep their defaults and must still be printed, so the expected text lists
  // the complete record.
  Config cfg;
  cfg.RunMode = "<debug>";
  cfg.PrintConfig = true;
  // This is 2^53 + 1, so a printer that went through a double would show 9007199254740992.
  cfg.Log.Level = 9007199254740993;  // beyond a double's exact integers
  cfg.Log.Format = "json";
  cfg.Redis.Addrs = {"a:1", "b:2"};
  cfg.Redis.Password = "secret";
  cfg.API.Timeout = 60;
  cfg.Metrics.Address = "127.0.0.1:9464";
  const auto text = MarshalForPrint(cfg);
  ASSERT_TRUE(text.has_value());
  // The exact text fixes the layout too: one space of indentation per level, a list item on each
  // line, null for an empty list and a newline at the end.
  EXPECT_EQ(*text, R"({
 "RunMode": "\u003cdebug\u003e",
 "PrintConfig": true,
 "FlowTypeName": "",
 "Log": {
  "Level": 9007199254740993,
  "Format": "json",
  "Output": "",
  "OutputFile": "",
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "",
  "UsePlaintextConnection": false,
  "MaxMessageSize": 0,
  "WorkerName": "",
  "MaxJobsActive": 0,
  "Concurrency": 0,
  "JobTimeout": 0,
  "PollInterval": 0,
  "RequestTimeout": 0,
  "ActivationBackOffMax": 0,
  "DependencyRetryBackOff": 0,
  "StreamEnabled": false,
  "StreamTimeout": 0,
  "TenantIds": null
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "a:1",
   "b:2"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 60
 },
 "Metrics": {
  "Address": "127.0.0.1:9464"
 }
}
)");
  // An empty password is shown as empty and not masked, so a reader can tell that none is set.
  cfg.Redis.Password.clear();
  EXPECT_THAT(*MarshalForPrint(cfg), ::testing::HasSubstr("\"Password\": \"\",\n"));
}

TEST(PrintTest, PrintWithJSONWritesOnlyWhenAsked) {
  // C is shared by the whole process, so its value is kept here and put back at the end.
  const Config saved = C;
  C = Config{};
  // A default Config has PrintConfig false, and nothing at all may be written then.
  EXPECT_EQ(CaptureStdout(PrintWithJSON), "");
  C.PrintConfig = true;
  // The output is exactly what MarshalForPrint returns, with nothing added before or after it, so
  // the password mask applies here as well.
  EXPECT_EQ(CaptureStdout(PrintWithJSON), *MarshalForPrint(C));
  C = saved;
}

// The first call in the process decides the content of C. This test therefore depends on no
// earlier test calling MustLoad, and what it loads stays in C after it ends.
TEST_F(ConfigTest, MustLoadRunsOnce) {
  Write("m/first.yaml", "runmode: first\nlog:\n  level: 3\n");
  Write("m/second.yaml", "runmode: second\n");
  MustLoad("m/first.yaml");
  EXPECT_EQ(C.RunMode, "first");
  EXPECT_EQ(C.Log.Level, 3);
  // This file exists and is valid, so a second load would be visible as the run mode "second".
  MustLoad("m/second.yaml");
  MustLoad("m/missing.yaml");  // would end the process if it ran
  // Still the value of the first call, after one later call with a good file and one with a
  // missing file.
  EXPECT_EQ(C.RunMode, "first");
}

}  // namespace
}  // namespace fennick::appconfig
