// Configuration records shared by the platform's services. Field names are the
// configuration keys (matched without regard to case when a file is loaded). No
// field has a default: everything starts empty, zero or false.
//
// Each record's fields are declared once, after it, with BOOST_DESCRIBE_STRUCT;
// VisitFields(record, visit) calls visit("FieldName", record.FieldName) for every
// field in declaration order, for name-based loading and ordered printing. It
// works on const and non-const records; a nested record is passed as one field,
// so visitors that recurse call VisitFields on it again.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace fennick::config {

// The fields of any record described with BOOST_DESCRIBE_STRUCT, in declaration
// order. Found by argument-dependent lookup for the records of this package;
// other packages bring it in with `using config::VisitFields`.
template <typename R, typename V>
requires boost::describe::has_describe_members<std::remove_const_t<R>>::value void VisitFields(
    R& r, V&& visit) {
  using Members =
      boost::describe::describe_members<std::remove_const_t<R>, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) { visit(member.name, r.*member.pointer); });
}

// Names where log entries are hooked to. A plain text, so that loaders treat it
// like every other text field.
using LogHook = std::string;

// True exactly when the hook is "gorm" (letter case counts).
inline bool IsGorm(const LogHook& hook) { return hook == "gorm"; }
// True exactly when the hook is "mongo" (letter case counts).
inline bool IsMongo(const LogHook& hook) { return hook == "mongo"; }

struct Log {
  std::int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  LogHook Hook;
  std::int64_t HookMaxThread = 0;
  std::int64_t HookMaxBuffer = 0;
};

BOOST_DESCRIBE_STRUCT(Log, (),
                      (Level, Format, Output, OutputFile, EnableHook, HookLevels, Hook,
                       HookMaxThread, HookMaxBuffer))

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // Largest message the client accepts from the gateway, in bytes; 0 means the
  // client's default.
  std::int64_t MaxMessageSize = 0;
  // The job worker. Empty or 0 means the worker's default (see
  // zeebe::JobWorkerSettings); durations are in milliseconds.
  std::string WorkerName;
  std::int64_t MaxJobsActive = 0;
  std::int64_t Concurrency = 0;
  std::int64_t JobTimeout = 0;
  std::int64_t PollInterval = 0;
  std::int64_t RequestTimeout = 0;
  // Longest wait between failed activation calls, which double from the poll
  // interval up to it; 0: every poll interval, however often they fail.
  std::int64_t ActivationBackOffMax = 0;
  // How long the engine holds back a job that failed because a dependency
  // (Redis, the platform) was unavailable; 0: not at all.
  std::int64_t DependencyRetryBackOff = 0;
  // Jobs are also pushed by the gateway over a long-lived stream as they become
  // ready; polling goes on beside it.
  bool StreamEnabled = false;
  // Milliseconds after which an open stream is closed and opened again (so that
  // load spreads over several gateways); 0: never.
  std::int64_t StreamTimeout = 0;
  // Tenants whose jobs the worker asks for; empty: the field is not sent (the
  // gateway's default tenant).
  std::vector<std::string> TenantIds;
};

BOOST_DESCRIBE_STRUCT(Zeebe, (),
                      (GatewayAddress, UsePlaintextConnection, MaxMessageSize, WorkerName,
                       MaxJobsActive, Concurrency, JobTimeout, PollInterval, RequestTimeout,
                       ActivationBackOffMax, DependencyRetryBackOff, StreamEnabled, StreamTimeout,
                       TenantIds))

// The metrics listener of a service: "host:port" of its HTTP endpoint for
// metrics, health and readiness; empty: no listener.
struct Metrics {
  std::string Address;
};

BOOST_DESCRIBE_STRUCT(Metrics, (), (Address))

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  std::int64_t PoolSize = 0;
};

BOOST_DESCRIBE_STRUCT(Redis, (), (Type, Addrs, Password, PoolSize))

struct HTTP {
  std::string Host;
  std::int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  std::int64_t ShutdownTimeout = 0;
  std::int64_t MaxContentLength = 0;
  std::int64_t MaxLoggerLength = 0;
};

BOOST_DESCRIBE_STRUCT(HTTP, (),
                      (Host, Port, CertFile, KeyFile, ShutdownTimeout, MaxContentLength,
                       MaxLoggerLength))

struct Root {
  std::string UserName;
};

BOOST_DESCRIBE_STRUCT(Root, (), (UserName))

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  std::int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
};

BOOST_DESCRIBE_STRUCT(JWTAuth, (),
                      (Enable, SigningMethod, SigningKey, Expired, Store, FilePath, RedisDB,
                       RedisPrefix))

struct Captcha {
  std::string Store;
  std::int64_t Length = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
};

BOOST_DESCRIBE_STRUCT(Captcha, (), (Store, Length, Width, Height, RedisDB, RedisPrefix))

struct RateLimiter {
  bool Enable = false;
  std::int64_t Count = 0;
  std::int64_t RedisDB = 0;
};

BOOST_DESCRIBE_STRUCT(RateLimiter, (), (Enable, Count, RedisDB))

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;
};

BOOST_DESCRIBE_STRUCT(CORS, (),
                      (Enable, AllowOrigins, AllowMethods, AllowHeaders, AllowCredentials, MaxAge))

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

BOOST_DESCRIBE_STRUCT(GZIP, (), (Enable, ExcludedExtentions, ExcludedPaths))

struct Mongo {
  std::string Addr;
  std::string DBName;
  std::uint64_t PoolSize = 0;
  std::uint16_t HeartbeatInterval = 0;
  std::uint16_t MaxConnIdleTime = 0;
};

BOOST_DESCRIBE_STRUCT(Mongo, (), (Addr, DBName, PoolSize, HeartbeatInterval, MaxConnIdleTime))

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
};

BOOST_DESCRIBE_STRUCT(Influx, (), (Protocol, Addr, Username, Password))

struct Taos {
  std::string Addr;
  std::int64_t MaxConn = 0;
};

BOOST_DESCRIBE_STRUCT(Taos, (), (Addr, MaxConn))

struct TSDB {
  std::string DBType;
  std::string DBName;
  std::int64_t Timeout = 0;
  config::Influx Influx;
  config::Taos Taos;
};

BOOST_DESCRIBE_STRUCT(TSDB, (), (DBType, DBName, Timeout, Influx, Taos))

struct Gorm {
  bool Debug = false;
  std::string DBType;
  std::int64_t MaxLifetime = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
};

BOOST_DESCRIBE_STRUCT(Gorm, (),
                      (Debug, DBType, MaxLifetime, MaxOpenConns, MaxIdleConns, TablePrefix,
                       EnableAutoMigrate))

struct MySQL {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;

  // "user:password@tcp(host:port)/dbname?parameters"; nothing is escaped.
  std::string DSN() const;
};

BOOST_DESCRIBE_STRUCT(MySQL, (), (Host, Port, User, Password, DBName, Parameters))

struct Postgres {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // "host=H port=P user=U dbname=D password=W sslmode=S"; nothing is escaped.
  std::string DSN() const;
};

BOOST_DESCRIBE_STRUCT(Postgres, (), (Host, Port, User, Password, DBName, SSLMode))

struct Sqlite3 {
  std::string Path;

  // The database path unchanged.
  std::string DSN() const { return Path; }
};

BOOST_DESCRIBE_STRUCT(Sqlite3, (), (Path))

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

BOOST_DESCRIBE_STRUCT(MQ, (), (MQType, TopicPrefix))

struct MQTT {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;

  // "tcp://host:port"; the user name and password are not part of it.
  std::string DNS() const;
};

BOOST_DESCRIBE_STRUCT(MQTT, (), (Host, Port, Username, Password))

struct RabbitMQ {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // "amqp://user:password@host:port/vhost"; nothing is escaped.
  std::string DNS() const;
};

BOOST_DESCRIBE_STRUCT(RabbitMQ, (), (Host, Port, Username, Password, VHost, Exchange, Queue))

struct ApiGateway {
  std::string Host;
  std::int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
};

BOOST_DESCRIBE_STRUCT(ApiGateway, (), (Host, Port, AppKey, AppSecret))

struct Config {
  std::string RunMode;
  bool Swagger = false;
  bool PrintConfig = false;
  config::HTTP HTTP;
  config::Log Log;
  config::Root Root;
  config::JWTAuth JWTAuth;
  config::Captcha Captcha;
  config::RateLimiter RateLimiter;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Redis Redis;
  config::Mongo Mongo;
  config::TSDB TSDB;
  config::Gorm Gorm;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::ApiGateway ApiGateway;
  config::Zeebe Zeebe;

  // True exactly when RunMode is "debug" (letter case counts).
  bool IsDebugMode() const { return RunMode == "debug"; }
};

BOOST_DESCRIBE_STRUCT(Config, (),
                      (RunMode, Swagger, PrintConfig, HTTP, Log, Root, JWTAuth, Captcha,
                       RateLimiter, CORS, GZIP, Redis, Mongo, TSDB, Gorm, MySQL, Postgres, Sqlite3,
                       MQ, MQTT, RabbitMQ, ApiGateway, Zeebe))

// The package-wide record, empty from start; this service neither loads nor reads it.
extern Config C;

}  // namespace fennick::config
