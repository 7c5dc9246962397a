/*
 * Runs redis-server processes on loopback ports, talks to them through hiredis and redis-cli, and
 * joins several of them into a cluster. A start picks ports, writes redis.conf, spawns the server
 * and polls it with PING until it answers. The pid is the shared state: Launch sets it, WaitExit
 * resets it to -1 once the process is reaped, and the other operations read a positive value as
 * running. The cluster code builds on this: it starts the nodes, lets redis-cli assign the slots,
 * then asks the nodes for their state and drives slot migration command by command.
 */
#include "tests/support/redis/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/net/free_port.h"
#include "tests/support/process/process.h"
#include "tests/support/process/spawn.h"

extern char** environ;

namespace fennick::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

errors::Error failure(const std::string& text) { return errors::Error(text); }

// The full path of `name` found on PATH, so that the child only has to exec.
std::string findProgram(const std::string& name) {
  // With PATH "/opt/bin::/usr/bin" this tries /opt/bin, skips the empty entry and tries /usr/bin;
  // the first executable match wins.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // execve does not search PATH, so a bare name normally makes the child exit with 127, which a
  // caller sees as an early exit.
  return name;
}

// argv/envp arrays built before fork: the child only calls async-signal-safe
// functions before exec.
struct ExecArgs {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // Stores pointers into the strings of `args` and `env`, so call it once, after both are
  // complete: growing either vector later could leave the pointers dangling. The null entries end
  // the arrays, as execve requires.
  void seal() {
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // 14 is the length of "REDISCLI_AUTH=". An inherited value would make redis-cli log in with
    // the wrong password; Cli adds its own entry when the server has one.
    if (std::strncmp(*e, "REDISCLI_AUTH=", 14) == 0) continue;
    env.emplace_back(*e);
  }
  return env;
}

// A reply owned by a unique_ptr.
using ReplyPtr = std::unique_ptr<redisReply, void (*)(void*)>;

// Sends one command to the server on `port`, authenticating first when
// `password` is set. Null when the server could not be reached.
ReplyPtr query(int port, const std::string& password, const std::vector<std::string>& args,
               std::string* error = nullptr) {
  ReplyPtr none(nullptr, freeReplyObject);
  // Two seconds for the connect and again for each command, so a paused server makes the query
  // fail instead of hanging the test.
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  // On a failed connect hiredis still returns a context that holds the error text, and it has to
  // be freed.
  if (c == nullptr || c->err) {
    if (error) *error = c ? c->errstr : "cannot allocate a redis context";
    if (c) redisFree(c);
    return none;
  }
  redisSetTimeout(c, tv);
  // Passes explicit lengths, so arguments may be empty or hold spaces and binary bytes without
  // being split or cut.
  auto run = [&](const std::vector<std::string>& cmd) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()),
                                                              argv.data(), lens.data())),
                    freeReplyObject);
  };
  if (!password.empty()) {
    ReplyPtr auth = run({"AUTH", password});
    if (!auth || auth->type == REDIS_REPLY_ERROR) {
      if (error) *error = auth ? std::string(auth->str, auth->len) : c->errstr;
      redisFree(c);
      return none;
    }
  }
  ReplyPtr reply = run(args);
  // The text lives in the context, so it is copied before redisFree. An error reply from the
  // server is not a failure here: it is returned as a reply, and the caller checks its type.
  if (!reply && error) *error = c->errstr;
  redisFree(c);
  return reply;
}

// Gives the text of string, status and error replies alike; a null reply, an integer or an array
// yields an empty string.
std::string replyText(const ReplyPtr& r) {
  if (!r || r->str == nullptr) return "";
  return std::string(r->str, r->len);
}

// Puts a value in double quotes for redis.conf, with a backslash before each quote and backslash:
// a"b becomes "a\"b". Without the quotes a space would split the value into two arguments.
std::string quoteConfig(const std::string& value) {
  std::string out = "\"";
  for (char ch : value) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {}

// The server is stopped before its directory is removed, so it no longer writes there. The
// error_code overload keeps a failed removal from throwing out of the destructor.
RedisServer::~RedisServer() {
  if (pid_ > 0) {
    (void)Stop();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::unique_ptr<RedisServer> RedisServer::Start(Options options) {
  std::unique_ptr<RedisServer> server(new RedisServer(std::move(options)));
  server->dir_ = MakeTempDir("fennick-redis");
  if (server->dir_.empty()) {
    std::fprintf(stderr, "redis fixture: mkdtemp: %s\n", std::strerror(errno));
    return nullptr;
  }
  // A free port may be taken by someone else before the server binds it: try a
  // few times with new ports unless the caller fixed the port.
  const int attempts = server->options_.port == 0 ? 5 : 1;
  std::string last_error;
  for (int i = 0; i < attempts; ++i) {
    // Both ports are chosen afresh in each attempt unless the caller fixed the client port; the
    // bus port of a cluster node is picked here in either case.
    server->port_ = server->options_.port != 0 ? server->options_.port : FreeLoopbackPort();
    server->bus_port_ = server->options_.cluster ? FreeLoopbackPort() : 0;
    if (server->port_ == 0 || (server->options_.cluster && server->bus_port_ == 0)) {
      last_error = "no free loopback port";
      continue;
    }
    last_error = server->Launch();
    if (last_error.empty()) return server;
  }
  std::fprintf(stderr, "redis fixture: cannot start redis-server: %s\n", last_error.c_str());
  return nullptr;
}

std::string RedisServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Writes the configuration and starts one process on the current port_, bus_port_ and dir_. It
// changes none of these, which is what lets Restart bring the same server back.
std::string RedisServer::Launch() {
  std::ofstream conf(dir_ + "/redis.conf", std::ios::trunc);
  conf << "port " << port_ << "\n"
       << "bind 127.0.0.1\n"
       << "protected-mode no\n"
       << "daemonize no\n"
       << "save \"\"\n"
       << "appendonly no\n"
       << "dir " << quoteConfig(dir_) << "\n"
       << "logfile " << quoteConfig(dir_ + "/redis.log") << "\n";
  if (!options_.password.empty()) {
    conf << "requirepass " << quoteConfig(options_.password) << "\n";
  }
  // Redis would otherwise use the client port plus 10000 as its bus port, which can leave the
  // valid range: 60000 would give 70000, above 65535. nodes.conf is relative to `dir`, so it
  // survives a restart.
  if (options_.cluster) {
    conf << "cluster-enabled yes\n"
         << "cluster-config-file nodes.conf\n"
         << "cluster-port " << bus_port_ << "\n"
         << "cluster-node-timeout 3000\n"
         << "cluster-require-full-coverage no\n";
  }
  conf.close();
  // Tested after close, so a failed open, write or final flush all end up here.
  if (!conf) return "cannot write " + dir_ + "/redis.conf";

  ExecArgs exec;
  // The configuration file has to be the first argument; options after it override its settings.
  exec.args = {findProgram("redis-server"), dir_ + "/redis.conf"};
  for (const auto& a : options_.extra_args) exec.args.push_back(a);
  exec.env = currentEnvironment();
  exec.seal();
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return std::string("/dev/null: ") + std::strerror(errno);
  const pid_t pid = Spawn(exec.argv.data(), exec.envp.data(), {devnull, devnull, devnull});
  // Copied before close, which may change errno.
  const std::string spawn_error = std::strerror(errno);
  ::close(devnull);
  if (pid < 0) return "cannot start redis-server: " + spawn_error;
  // Set before WaitReady, which waits on this pid.
  pid_ = pid;
  std::string error = WaitReady();
  if (!error.empty()) {
    ::kill(pid_, SIGKILL);
    WaitExit(5000);
  }
  return error;
}

std::string RedisServer::WaitReady() const {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string error = "not answering";
  while (Clock::now() < deadline) {
    int status = 0;
    // Checked before each PING, so a server that died, for example because its port was taken, is
    // reported at once and not after 10 s. The log goes into the message because the directory
    // disappears when Start gives up.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      return "redis-server exited at start-up: " + ReadFile(dir_ + "/redis.log");
    }
    ReplyPtr pong = query(port_, options_.password, {"PING"}, &error);
    // A status reply is the PONG. An error reply means the server is up but not ready, so its text
    // is kept as the latest reason and polling goes on.
    if (pong && pong->type == REDIS_REPLY_STATUS) return "";
    if (pong) error = replyText(pong);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "redis-server on port " + std::to_string(port_) + " not ready after 10 s: " + error;
}

bool RedisServer::WaitExit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means the process has already been reaped, as WaitReady does when the server exits at
    // start-up. On a timeout pid_ stays set, so the caller can still send a stronger signal.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Calling this on a stopped server succeeds. Otherwise it can take about 10 s: 5 s after SIGTERM
// and 5 s more after SIGKILL.
errors::Status RedisServer::Stop() {
  if (pid_ <= 0) return errors::Ok();
  ::kill(pid_, SIGCONT);  // a paused server cannot handle SIGTERM
  ::kill(pid_, SIGTERM);
  if (WaitExit(5000)) return errors::Ok();
  ::kill(pid_, SIGKILL);
  if (WaitExit(5000)) return errors::Ok();
  return errors::Fail(failure("redis-server did not exit in time"));
}

// SIGKILL also ends a paused server, so no SIGCONT is needed. The port and directory are kept for
// Restart.
errors::Status RedisServer::Kill() {
  if (pid_ <= 0) return errors::Ok();
  ::kill(pid_, SIGKILL);
  if (WaitExit(5000)) return errors::Ok();
  return errors::Fail(failure("redis-server did not exit in time"));
}

// There is no retry on another port: if the old one was taken meanwhile, the launch error is
// returned. Other cluster nodes know this server by its address, so the ports must not change.
errors::Status RedisServer::Restart() {
  if (auto stopped = Stop(); !stopped) return stopped;
  std::string error = Launch();
  if (!error.empty()) return errors::Fail(failure(error));
  return errors::Ok();
}

// The pid stays set, so running() is still true for a paused server and queries to it run into
// their timeout.
errors::Status RedisServer::Pause() {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) {
    return errors::Fail(failure("redis-server is not running"));
  }
  return errors::Ok();
}

errors::Status RedisServer::Resume() {
  if (pid_ <= 0 || ::kill(pid_, SIGCONT) != 0) {
    return errors::Fail(failure("redis-server is not running"));
  }
  return errors::Ok();
}

// Returns the output collected so far when the deadline passes, and does not report the exit
// status, so callers have to judge success by the text.
std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  ExecArgs exec;
  exec.args = {findProgram("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(port_)};
  for (const auto& a : args) exec.args.push_back(a);
  exec.env = currentEnvironment();
  // The password goes through the environment, not the command line.
  if (!options_.password.empty()) exec.env.push_back("REDISCLI_AUTH=" + options_.password);
  exec.seal();
  const std::string err_path = dir_ + "/cli.err";

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid =
      in >= 0 && err >= 0 ? Spawn(exec.argv.data(), exec.envp.data(), {in, fds[1], err}) : -1;
  // The parent's copies go right after the spawn. While it held the pipe's writing end, the read
  // below would not see end of file after redis-cli exits.
  if (in >= 0) ::close(in);
  if (err >= 0) ::close(err);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return "";
  }
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The short timeout brings the loop back to its deadline check even when redis-cli prints
    // nothing.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Kills a redis-cli that overran its time; the blocking waitpid below would otherwise wait for
  // it without limit.
  if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

std::unique_ptr<RedisCluster> RedisCluster::Start(Options options) {
  std::unique_ptr<RedisCluster> cluster(new RedisCluster());
  for (int i = 0; i < options.masters; ++i) {
    RedisServer::Options node_options;
    node_options.password = options.password;
    node_options.cluster = true;
    auto node = RedisServer::Start(node_options);
    // Dropping `cluster` here also stops the nodes started so far.
    if (!node) return nullptr;
    cluster->nodes_.push_back(std::move(node));
  }
  std::vector<std::string> create = {"--cluster", "create"};
  for (const auto& a : cluster->addresses()) create.push_back(a);
  // The yes flag skips the confirmation prompt, which could not be answered since standard input
  // is /dev/null.
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  std::string out = cluster->node(0).Cli(create);
  if (out.find("All 16384 slots covered") == std::string::npos) {
    std::fprintf(stderr, "redis fixture: cluster create failed:\n%s\n", out.c_str());
    return nullptr;
  }
  if (auto healthy = cluster->WaitHealthy(); !healthy) {
    std::fprintf(stderr, "redis fixture: cluster not healthy\n");
    return nullptr;
  }
  return cluster;
}

std::vector<std::string> RedisCluster::addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->address());
  return out;
}

std::string RedisCluster::NodeId(int i) const {
  const RedisServer& n = node(i);
  return replyText(query(n.port(), n.password(), {"CLUSTER", "MYID"}));
}

// Each entry of the reply is first slot, last slot, then the master as address and port. With
// ranges 0-5460 and 5461-10922, slot 6000 skips the first and matches the second. The port alone
// identifies the node because all of them listen on 127.0.0.1.
int RedisCluster::NodeOfSlot(int slot) const {
  const RedisServer& first = node(0);
  ReplyPtr slots = query(first.port(), first.password(), {"CLUSTER", "SLOTS"});
  if (!slots || slots->type != REDIS_REPLY_ARRAY) return -1;
  for (size_t i = 0; i < slots->elements; ++i) {
    const redisReply* range = slots->element[i];
    if (range->elements < 3) continue;
    if (slot < range->element[0]->integer || slot > range->element[1]->integer) continue;
    const redisReply* master = range->element[2];
    if (master->elements < 2) return -1;
    for (int n = 0; n < size(); ++n) {
      if (node(n).port() == master->element[1]->integer) return n;
    }
  }
  return -1;
}

errors::Status RedisCluster::MoveSlot(int slot, int to) {
  const int from = NodeOfSlot(slot);
  if (from < 0) return errors::Fail(failure("slot has no owner"));
  if (from == to) return errors::Ok();
  const std::string s = std::to_string(slot);
  const std::string from_id = NodeId(from), to_id = NodeId(to);
  RedisServer& source = node(from);
  RedisServer& target = node(to);
  auto ok = [](const ReplyPtr& r) { return r && r->type != REDIS_REPLY_ERROR; };
  // The target is marked first: once the source is migrating, it redirects clients to the target
  // for keys it no longer has.
  if (!ok(query(target.port(), target.password(),
                {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id})) ||
      !ok(query(source.port(), source.password(), {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id}))) {
    return errors::Fail(failure("cannot mark slot " + s + " for migration"));
  }
  // Each round moves up to 100 keys, and listing again shows what is left: 250 keys take rounds of
  // 100, 100 and 50, and the fourth finds none and ends the loop.
  for (int round = 0; round < 10000; ++round) {
    ReplyPtr keys = query(source.port(), source.password(), {"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (!keys || keys->type != REDIS_REPLY_ARRAY) {
      return errors::Fail(failure("cannot list keys of slot " + s));
    }
    if (keys->elements == 0) break;
    // The key argument is empty because the names follow KEYS; then come database 0 and a timeout
    // of 5000 ms.
    std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(target.port()),
                                        "",        "0",         "5000"};
    // The source uses this to log in to the target. It must precede KEYS, which takes all
    // remaining arguments as key names.
    if (!target.password().empty()) {
      migrate.insert(migrate.end(), {"AUTH", target.password()});
    }
    migrate.push_back("KEYS");
    for (size_t i = 0; i < keys->elements; ++i) {
      migrate.emplace_back(keys->element[i]->str, keys->element[i]->len);
    }
    ReplyPtr moved = query(source.port(), source.password(), migrate);
    if (!ok(moved)) return errors::Fail(failure("MIGRATE failed: " + replyText(moved)));
  }
  // The new owner first, then the old one, then everyone else.
  std::vector<int> order = {to, from};
  for (int n = 0; n < size(); ++n) {
    if (n != to && n != from) order.push_back(n);
  }
  for (int n : order) {
    // A stopped node cannot be told; it learns the new owner from the others when it is back.
    if (!node(n).running()) continue;
    if (!ok(query(node(n).port(), node(n).password(), {"CLUSTER", "SETSLOT", s, "NODE", to_id}))) {
      return errors::Fail(failure("cannot assign slot " + s));
    }
  }
  return errors::Ok();
}

errors::Status RedisCluster::WaitHealthy(int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    bool all = true;
    // Stopped nodes are skipped but still count in size(), since their peers go on listing them.
    // The known-nodes check makes sure each running node has met the others.
    for (const auto& n : nodes_) {
      if (!n->running()) continue;
      std::string info = replyText(query(n->port(), n->password(), {"CLUSTER", "INFO"}));
      if (info.find("cluster_state:ok") == std::string::npos ||
          info.find("cluster_known_nodes:" + std::to_string(size())) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return errors::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return errors::Fail(failure("cluster not ok in time"));
}

}  // namespace fennick::testsupport
