// The agent fed hostile or broken input from outside: secrets in its addresses, option and
// credentials files that never end, block, nest without end or hide a NUL, a token that would
// split the request head, and a standard error nobody reads. Each ends in a clear message and
// exit code, or the agent keeps running; never a crash, a hang or a secret in the clear.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/agent_fixture.h"
#include "e2e/run_binary.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"

namespace bp::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStarted = "bp-docdb-metrics version 1.8.438 on host 42 starting (binding ";

// A file that reads as an endless stream would make the unfixed agent take all the memory of the
// machine; under this limit it fails fast instead. Children inherit it; the old limit is put back.
// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for their shadow
// memory, so a sanitizer build runs without the limit.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(rlim_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)bytes;
#else
    getrlimit(RLIMIT_AS, &old_);
    rlimit lim = old_;
    lim.rlim_cur = std::min<rlim_t>(bytes, old_.rlim_max);
    set_ = setrlimit(RLIMIT_AS, &lim) == 0;
#endif
  }
  ~AddressSpaceLimit() {
    if (set_) setrlimit(RLIMIT_AS, &old_);
  }

 private:
  rlimit old_{};
  bool set_ = false;
};

bool IsStartupEvent(const nlohmann::json& r) {
  return r["method"] == "POST" && r["path"] == "/api/v2/events" &&
         r.value("body_gunzipped", std::string()).find("Agent Startup") != std::string::npos;
}

class InputE2E : public AgentFixture {
 protected:
  void SetUp() override { StartRecordingService(nlohmann::json::array({EmptyConfigRule()})); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "MONGOC_DISABLE_SHM=1");
    return AgentFixture::Env(std::move(extra));
  }

  std::string Fifo(const std::string& name) const {
    const std::string path = dir_.File(name);
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    return path;
  }
};

TEST_F(InputE2E, PasswordsInEveryAddressOptionStayOutOfTheLogTheStandardErrorAndTheRequests) {
  // The proxy is a real SOCKS5 peer that wants its password; the service is reached through it.
  testing::PeerProcess socks({"/usr/bin/python3", std::string(BP_PEERS_DIR) + "/socks5_peer.py", "--record",
                              dir_.File("socks.jsonl"), "--user", "mon", "--password", "pw-proxy-7"},
                             1);
  fs::create_directories(dir_.File("log"));
  AgentProcess agent(Args({"-api-uri=" + ServiceUri("apiuser:pw-api-3@"),
                           "-proxy-uri=socks5://mon:pw-proxy-7@127.0.0.1:" + std::to_string(socks.port()),
                           "-security-gateway=https://gw:gw-pass-9@127.0.0.1:1/", "-log-type=file"}),
                     Env(), dir_.File("agent"));
  ASSERT_TRUE(WaitForRequest(agent, IsStartupEvent)) << agent.Err();
  const std::string log_path = dir_.File("log/bp-docdb-metrics_42.log");
  // The gateway line comes after the startup event; with it the start-up is wholly in the log.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (ReadWhole(log_path).find("Security Gateway at") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();

  const std::string log = ReadWhole(log_path);
  EXPECT_NE(log.find(std::string(kStarted) + "), sending to [127.0.0.1:9] and http://apiuser:xxxxx@127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Sample text will be sent to Security Gateway at https://gw:xxxxx@127.0.0.1:1/"), std::string::npos)
      << log;
  const std::string requests = ReadWhole(dir_.File("requests.jsonl"));  // heads and bodies, as received
  std::string bodies;
  for (const auto& r : Requests(dir_.File("requests.jsonl"))) bodies += r.value("body_gunzipped", std::string());
  ASSERT_FALSE(bodies.empty());
  for (const char* secret : {"pw-api-3", "pw-proxy-7", "gw-pass-9", "tok-secret-1"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(agent.Err().find(secret), std::string::npos);
    EXPECT_EQ(bodies.find(secret), std::string::npos);
    // The token goes only as the credential of the requests.
    if (std::string(secret) != "tok-secret-1") {
      EXPECT_EQ(requests.find(secret), std::string::npos);
    }
  }
}

TEST_F(InputE2E, ASecretInABadOptionValueIsMaskedInTheFatalLine) {
  // A value that does not parse is quoted in the error; the address inside it is not shown whole.
  RunResult r = RunBinary(Args({"-log-max-size=http://u:pw-in-value-5@h/"}), Env());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("] invalid value \"http://u:xxxxx@h/\" for flag -log-max-size: parse error\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("pw-in-value-5"), std::string::npos) << r.err;
}

TEST_F(InputE2E, ConfigurationFilesThatCannotBeDecodedOrReadSafelyEndTheStartUpWithExitOne) {
  const int depth = 50000;
  const std::string deep = dir_.Write(
      "deep.conf", "{\"host-tags\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  std::string nested_objects = "{\"text\": ";
  for (int i = 0; i < 200; ++i) nested_objects += "{\"a\": ";
  nested_objects += "1" + std::string(201, '}');
  dir_.Write("deep-object.conf", nested_objects);
  const std::string fine_depth = dir_.Write(
      "fine.conf", "{\"host-tags\": \"a,b\", \"zz\": " + std::string(90, '[') + std::string(90, ']') + "}");
  const std::string nul = dir_.Write("nul.conf", std::string("{\"host-id\": 42}\0{\"x\": [", 23));
  const std::string big = dir_.Write("big.conf", "{\"host-tags\": \"" + std::string((1 << 20) + 10, 'a') + "\"}");
  const std::string fifo = Fifo("fifo.conf");
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    std::string text;  // on standard error, after "[FATAL] " and some of the line
  };
  const Case cases[] = {
      {deep, {}, deep + ": parse error at byte 114: syntax error - values nested deeper than 100 levels\n"},
      {deep, {"-version"}, deep + ": parse error at byte 114: "},  // checked before the switch
      {dir_.File("deep-object.conf"), {}, "values nested deeper than 100 levels"},
      {nul, {}, nul + ": parse error at byte 16: syntax error - invalid character '\\x00'\n"},
      {"/dev/zero", {}, "read /dev/zero: not a regular file\n"},
      {"/dev/urandom", {"-version"}, "read /dev/urandom: not a regular file\n"},
      {fifo, {}, "read " + fifo + ": not a regular file\n"},
      {big, {}, "read " + big + ": file is larger than 1048576 bytes\n"},
  };
  AddressSpaceLimit limit(rlim_t{4} << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> extra = c.extra;
    extra.push_back("-config-file=" + c.file);
    RunResult r = RunBinary(Args(extra), Env(), 10000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[FATAL] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nesting within the bound is still read.
  RunResult r = RunBinary(Args({"-config-file=" + fine_depth, "-version"}), Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bp-docdb-metrics version 1.8.438\n");
}

TEST_F(InputE2E, CredentialsFilesThatCannotBeReadSafelyAreReportedAndTheAgentGoesOn) {
  const std::string fifo = Fifo("creds.fifo");
  const std::string nul = dir_.Write("nul.json", std::string("{\"user\": \"mon\"}\0{", 17));
  const std::string deep = dir_.Write("deep.json", "{\"a:1\": " + std::string(50000, '[') + "}");
  struct Case {
    std::string file;
    std::string text;  // what the start-up logs as its credentials source
  };
  const Case cases[] = {
      {"/dev/zero", "credentials sources: [file] read /dev/zero: not a regular file"},
      {fifo, "credentials sources: [file] read " + fifo + ": not a regular file"},
      {nul, "credentials sources: [file] invalid json: parse error at byte 16: syntax error - invalid character '\\x00'"},
      {deep, "credentials sources: [file] invalid json: parse error at byte 108: syntax error - values nested deeper than 100 levels"},
  };
  AddressSpaceLimit limit(rlim_t{4} << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AgentProcess agent(Args({"-credentials-file=" + c.file, "-binding=127.0.0.1:9"}), Env(), dir_.File("agent"));
    EXPECT_TRUE(agent.WaitForErr(c.text)) << agent.Err();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();
  }
}

TEST_F(InputE2E, AKeyFileThatIsAFifoFailsTheDialInsteadOfHangingIt) {
  const std::string fifo = Fifo("key.pem");
  const std::string creds = dir_.Write(
      "creds.json",
      nlohmann::json{{"127.0.0.1:9", {{"user", "mon"}, {"pass", "pw-1"}, {"sslEnabled", "true"}, {"sslKey", fifo}}}}
          .dump());
  AgentProcess agent(Args({"-credentials-file=" + creds, "-binding=127.0.0.1:9"}), Env(), dir_.File("agent"));
  EXPECT_TRUE(WaitForRequest(agent, [&](const nlohmann::json& r) {
    return r["path"] == "/api/v2/asserts/asserts" &&
           r.value("body_gunzipped", std::string()).find("reading PEM: read " + fifo + ": not a regular file") !=
               std::string::npos;
  })) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();
}

TEST_F(InputE2E, AControlCharacterInTheTokenFromAnySourceEndsTheStartUpBeforeAnyRequest) {
  const std::string token = "tok\r\nX-Injected: 1";
  const std::string file = dir_.Write("token.conf", nlohmann::json{{"api-token", token}}.dump());
  struct Case {
    const char* source;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"command line", {"-api-token=" + token}, {}},
      {"environment", {}, {"BP_API_TOKEN=" + token}},
      {"configuration file", {"-config-file=" + file}, {}},
      {"tab-free control character", {"-api-token=tok\x01"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Without the fixture's token on the command line the other sources give it.
    std::vector<std::string> args = Args(c.args);
    std::erase(args, "-api-token=tok-secret-1");
    RunResult r = RunBinary(args, Env(c.env));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("api-token flag holds a control character.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("X-Injected"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadWhole(dir_.File("requests.jsonl")), "");
}

TEST_F(InputE2E, AClosedStandardErrorDoesNotEndTheAgent) {
  // Standard error is a pipe whose reader is gone before the agent writes its first line.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> argv_s{BP_AGENT_BINARY};
  for (auto& a : Args()) argv_s.push_back(a);
  std::vector<std::string> env_s = WithSanitizerOptions(Env());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  ::close(fds[0]);  // no reader from the start
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  auto exited = [&](int* status) { return ::waitpid(pid, status, WNOHANG) == pid; };
  int st = 0;
  bool ended = false, started = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!ended && !started && std::chrono::steady_clock::now() < until) {
    ended = exited(&st);
    for (const auto& r : Requests(dir_.File("requests.jsonl"))) started = started || IsStartupEvent(r);
    std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(pid, SIGTERM);
    for (auto stop = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < stop;) {
      ended = exited(&st);
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "the agent did not stop on SIGTERM";
      return;
    }
  }
  // It wrote many lines into the closed pipe on the way and still ran the whole start-up.
  EXPECT_TRUE(started);
  ASSERT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace bp::e2e
