// Real redis-server processes for tests: a single node (optionally with a
// password) and a cluster of masters. Every server listens on a free loopback
// port, keeps nothing on disk (no RDB snapshots, no AOF) and lives in its own
// temporary directory, removed when the object is destroyed.
//
// Servers are started with fork/exec (no shell) and die with the thread that
// started them, so a crashed test leaves no server behind. Start them from the
// test's main thread (e.g. in SetUp or SetUpTestSuite).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace fennick::testsupport {

struct RedisServerOptions {
  std::string password;                   // empty: no requirepass
  int port = 0;                           // 0: a free loopback port
  bool cluster = false;                   // cluster-enabled, with a cluster bus port of its own
  std::vector<std::string> extra_args{};  // further "--name value" arguments
};

struct RedisClusterOptions {
  int masters = 3;
  std::string password;
};

class RedisServer {
 public:
  using Options = RedisServerOptions;

  // Starts a server and waits (at most 10 s) until it answers PING. Returns null
  // when it could not be started; the reason is written to standard error.
  static std::unique_ptr<RedisServer> Start(Options options);
  static std::unique_ptr<RedisServer> Start() { return Start(Options()); }

  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  const std::string& password() const { return options_.password; }
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  // Shuts the server down (SIGTERM, SIGKILL after 5 s) and waits for the process.
  errors::Status Stop();
  // Kills the server at once (SIGKILL), as a crash would.
  errors::Status Kill();
  // Starts the server again on the same port and directory (a cluster node keeps
  // its identity and slots through its nodes.conf); stops it first if running.
  errors::Status Restart();
  // Stops the process from being scheduled (SIGSTOP) / lets it go on (SIGCONT):
  // connections stay open but nothing is answered.
  errors::Status Pause();
  errors::Status Resume();

  // Runs `redis-cli -h 127.0.0.1 -p <port> [-a <password>] args...` and returns
  // its standard output (at most 30 s; empty when it could not be run).
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  explicit RedisServer(Options options);
  // These return an error text, empty on success.
  std::string Launch();
  std::string WaitReady() const;
  bool WaitExit(int timeout_ms);

  Options options_;
  int port_ = 0;
  int bus_port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

// A cluster of masters (no replicas) made with `redis-cli --cluster create`.
// Nodes keep serving their slots while another node is down
// (cluster-require-full-coverage no).
class RedisCluster {
 public:
  using Options = RedisClusterOptions;

  // Starts the nodes, creates the cluster and waits (at most 20 s) until every
  // node reports cluster_state:ok. Returns null on failure, with the reason on
  // standard error.
  static std::unique_ptr<RedisCluster> Start(Options options);
  static std::unique_ptr<RedisCluster> Start(int masters = 3) {
    Options options;
    options.masters = masters;
    return Start(options);
  }

  // "127.0.0.1:<port>" of every node, in node order.
  std::vector<std::string> addresses() const;
  int size() const { return static_cast<int>(nodes_.size()); }
  RedisServer& node(int i) { return *nodes_.at(i); }
  const RedisServer& node(int i) const { return *nodes_.at(i); }

  // The cluster node id of node i (CLUSTER MYID).
  std::string NodeId(int i) const;
  // The index of the node that serves `slot`, as node 0 sees it; -1 if unknown.
  int NodeOfSlot(int slot) const;
  // Moves `slot` with its keys to node `to` (IMPORTING/MIGRATING, MIGRATE of
  // every key, then SETSLOT NODE on all nodes).
  errors::Status MoveSlot(int slot, int to);
  // Waits (at most `timeout_ms`) until every running node reports
  // cluster_state:ok.
  errors::Status WaitHealthy(int timeout_ms = 20000) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace fennick::testsupport
