// Configuration records shared by the platform's services. Field names are the
// configuration keys (matched without regard to case when a file is loaded). No
// field has a default: everything starts empty, zero or false.
//
// Each record has a VisitFields(record, visit) overload that calls
// visit("FieldName", record.FieldName) for every field in declaration order, for
// name-based loading and ordered printing without reflection. It works on const
// and non-const records; a nested record is passed as one field, so visitors that
// recurse call VisitFields on it again.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace fennick::config {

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

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Log>
void VisitFields(R& r, V&& visit) {
  visit("Level", r.Level);
  visit("Format", r.Format);
  visit("Output", r.Output);
  visit("OutputFile", r.OutputFile);
  visit("EnableHook", r.EnableHook);
  visit("HookLevels", r.HookLevels);
  visit("Hook", r.Hook);
  visit("HookMaxThread", r.HookMaxThread);
  visit("HookMaxBuffer", r.HookMaxBuffer);
}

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
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Zeebe>
void VisitFields(R& r, V&& visit) {
  visit("GatewayAddress", r.GatewayAddress);
  visit("UsePlaintextConnection", r.UsePlaintextConnection);
  visit("MaxMessageSize", r.MaxMessageSize);
  visit("WorkerName", r.WorkerName);
  visit("MaxJobsActive", r.MaxJobsActive);
  visit("Concurrency", r.Concurrency);
  visit("JobTimeout", r.JobTimeout);
  visit("PollInterval", r.PollInterval);
  visit("RequestTimeout", r.RequestTimeout);
  visit("ActivationBackOffMax", r.ActivationBackOffMax);
  visit("DependencyRetryBackOff", r.DependencyRetryBackOff);
}

// The metrics listener of a service: "host:port" of its HTTP endpoint for
// metrics, health and readiness; empty: no listener.
struct Metrics {
  std::string Address;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Metrics>
void VisitFields(R& r, V&& visit) { visit("Address", r.Address); }

struct Redis {
  std::string Type;
  std::vector<std::string> Addrs;
  std::string Password;
  std::int64_t PoolSize = 0;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Redis>
void VisitFields(R& r, V&& visit) {
  visit("Type", r.Type);
  visit("Addrs", r.Addrs);
  visit("Password", r.Password);
  visit("PoolSize", r.PoolSize);
}

struct HTTP {
  std::string Host;
  std::int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  std::int64_t ShutdownTimeout = 0;
  std::int64_t MaxContentLength = 0;
  std::int64_t MaxLoggerLength = 0;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, HTTP>
void VisitFields(R& r, V&& visit) {
  visit("Host", r.Host);
  visit("Port", r.Port);
  visit("CertFile", r.CertFile);
  visit("KeyFile", r.KeyFile);
  visit("ShutdownTimeout", r.ShutdownTimeout);
  visit("MaxContentLength", r.MaxContentLength);
  visit("MaxLoggerLength", r.MaxLoggerLength);
}

struct Root {
  std::string UserName;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Root>
void VisitFields(R& r, V&& visit) { visit("UserName", r.UserName); }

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

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, JWTAuth>
void VisitFields(R& r, V&& visit) {
  visit("Enable", r.Enable);
  visit("SigningMethod", r.SigningMethod);
  visit("SigningKey", r.SigningKey);
  visit("Expired", r.Expired);
  visit("Store", r.Store);
  visit("FilePath", r.FilePath);
  visit("RedisDB", r.RedisDB);
  visit("RedisPrefix", r.RedisPrefix);
}

struct Captcha {
  std::string Store;
  std::int64_t Length = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Captcha>
void VisitFields(R& r, V&& visit) {
  visit("Store", r.Store);
  visit("Length", r.Length);
  visit("Width", r.Width);
  visit("Height", r.Height);
  visit("RedisDB", r.RedisDB);
  visit("RedisPrefix", r.RedisPrefix);
}

struct RateLimiter {
  bool Enable = false;
  std::int64_t Count = 0;
  std::int64_t RedisDB = 0;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, RateLimiter>
void VisitFields(R& r, V&& visit) {
  visit("Enable", r.Enable);
  visit("Count", r.Count);
  visit("RedisDB", r.RedisDB);
}

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, CORS>
void VisitFields(R& r, V&& visit) {
  visit("Enable", r.Enable);
  visit("AllowOrigins", r.AllowOrigins);
  visit("AllowMethods", r.AllowMethods);
  visit("AllowHeaders", r.AllowHeaders);
  visit("AllowCredentials", r.AllowCredentials);
  visit("MaxAge", r.MaxAge);
}

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, GZIP>
void VisitFields(R& r, V&& visit) {
  visit("Enable", r.Enable);
  visit("ExcludedExtentions", r.ExcludedExtentions);
  visit("ExcludedPaths", r.ExcludedPaths);
}

struct Mongo {
  std::string Addr;
  std::string DBName;
  std::uint64_t PoolSize = 0;
  std::uint16_t HeartbeatInterval = 0;
  std::uint16_t MaxConnIdleTime = 0;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Mongo>
void VisitFields(R& r, V&& visit) {
  visit("Addr", r.Addr);
  visit("DBName", r.DBName);
  visit("PoolSize", r.PoolSize);
  visit("HeartbeatInterval", r.HeartbeatInterval);
  visit("MaxConnIdleTime", r.MaxConnIdleTime);
}

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Influx>
void VisitFields(R& r, V&& visit) {
  visit("Protocol", r.Protocol);
  visit("Addr", r.Addr);
  visit("Username", r.Username);
  visit("Password", r.Password);
}

struct Taos {
  std::string Addr;
  std::int64_t MaxConn = 0;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Taos>
void VisitFields(R& r, V&& visit) {
  visit("Addr", r.Addr);
  visit("MaxConn", r.MaxConn);
}

struct TSDB {
  std::string DBType;
  std::string DBName;
  std::int64_t Timeout = 0;
  config::Influx Influx;
  config::Taos Taos;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, TSDB>
void VisitFields(R& r, V&& visit) {
  visit("DBType", r.DBType);
  visit("DBName", r.DBName);
  visit("Timeout", r.Timeout);
  visit("Influx", r.Influx);
  visit("Taos", r.Taos);
}

struct Gorm {
  bool Debug = false;
  std::string DBType;
  std::int64_t MaxLifetime = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Gorm>
void VisitFields(R& r, V&& visit) {
  visit("Debug", r.Debug);
  visit("DBType", r.DBType);
  visit("MaxLifetime", r.MaxLifetime);
  visit("MaxOpenConns", r.MaxOpenConns);
  visit("MaxIdleConns", r.MaxIdleConns);
  visit("TablePrefix", r.TablePrefix);
  visit("EnableAutoMigrate", r.EnableAutoMigrate);
}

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

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, MySQL>
void VisitFields(R& r, V&& visit) {
  visit("Host", r.Host);
  visit("Port", r.Port);
  visit("User", r.User);
  visit("Password", r.Password);
  visit("DBName", r.DBName);
  visit("Parameters", r.Parameters);
}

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

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Postgres>
void VisitFields(R& r, V&& visit) {
  visit("Host", r.Host);
  visit("Port", r.Port);
  visit("User", r.User);
  visit("Password", r.Password);
  visit("DBName", r.DBName);
  visit("SSLMode", r.SSLMode);
}

struct Sqlite3 {
  std::string Path;

  // The database path unchanged.
  std::string DSN() const { return Path; }
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Sqlite3>
void VisitFields(R& r, V&& visit) { visit("Path", r.Path); }

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, MQ>
void VisitFields(R& r, V&& visit) {
  visit("MQType", r.MQType);
  visit("TopicPrefix", r.TopicPrefix);
}

struct MQTT {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;

  // "tcp://host:port"; the user name and password are not part of it.
  std::string DNS() const;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, MQTT>
void VisitFields(R& r, V&& visit) {
  visit("Host", r.Host);
  visit("Port", r.Port);
  visit("Username", r.Username);
  visit("Password", r.Password);
}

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

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, RabbitMQ>
void VisitFields(R& r, V&& visit) {
  visit("Host", r.Host);
  visit("Port", r.Port);
  visit("Username", r.Username);
  visit("Password", r.Password);
  visit("VHost", r.VHost);
  visit("Exchange", r.Exchange);
  visit("Queue", r.Queue);
}

struct ApiGateway {
  std::string Host;
  std::int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
};

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, ApiGateway>
void VisitFields(R& r, V&& visit) {
  visit("Host", r.Host);
  visit("Port", r.Port);
  visit("AppKey", r.AppKey);
  visit("AppSecret", r.AppSecret);
}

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

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Config>
void VisitFields(R& r, V&& visit) {
  visit("RunMode", r.RunMode);
  visit("Swagger", r.Swagger);
  visit("PrintConfig", r.PrintConfig);
  visit("HTTP", r.HTTP);
  visit("Log", r.Log);
  visit("Root", r.Root);
  visit("JWTAuth", r.JWTAuth);
  visit("Captcha", r.Captcha);
  visit("RateLimiter", r.RateLimiter);
  visit("CORS", r.CORS);
  visit("GZIP", r.GZIP);
  visit("Redis", r.Redis);
  visit("Mongo", r.Mongo);
  visit("TSDB", r.TSDB);
  visit("Gorm", r.Gorm);
  visit("MySQL", r.MySQL);
  visit("Postgres", r.Postgres);
  visit("Sqlite3", r.Sqlite3);
  visit("MQ", r.MQ);
  visit("MQTT", r.MQTT);
  visit("RabbitMQ", r.RabbitMQ);
  visit("ApiGateway", r.ApiGateway);
  visit("Zeebe", r.Zeebe);
}

// The package-wide record, empty from start; this service neither loads nor reads it.
extern Config C;

}  // namespace fennick::config
