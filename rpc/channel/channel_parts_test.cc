// The channel's pieces that need no network: reading the target, the proxy
// decision, the back-off schedule, the idle timer, the failure cache, the log
// settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "rpc/base/log.h"
#include "rpc/channel/backoff.h"
#include "rpc/channel/channel.h"
#include "rpc/channel/failure_cache.h"
#include "rpc/channel/idle.h"
#include "rpc/channel/proxy.h"
#include "rpc/channel/target.h"
#include "testing/fakes.h"

namespace reedrpc::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TargetTest, UnregisteredSchemeFallsBackToPassthrough) {
  const struct {
    const char* target;
    const char* scheme;
    const char* endpoint;
  } kCases[] = {
      {"localhost:50051", "passthrough", "localhost:50051"},
      {"passthrough:///localhost:50051", "passthrough", "localhost:50051"},
      {"dns:///example.com:443", "dns", "example.com:443"},
      {"dns://8.8.8.8/example.com:443", "dns", "example.com:443"},
      {"unix:/tmp/sock", "unix", "/tmp/sock"},
      {"[::1]:50051", "passthrough", "[::1]:50051"},
      {"127.0.0.1:50051", "passthrough", "127.0.0.1:50051"},
      {"weird:///x", "passthrough", "weird:///x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Target t = ParseTarget(c.target);
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(t.endpoint, c.endpoint);
  }
}

TEST(TargetTest, AuthorityIsPercentEncodedWhereNeeded) {
  EXPECT_EQ(AuthorityFor("localhost:50051"), "localhost:50051");
  EXPECT_EQ(AuthorityFor("[::1]:50051"), "[::1]:50051");
  // Space, slash and question mark are encoded as %20, %2F and %3F, while the colon and the
  // brackets of an IPv6 literal pass through unchanged.
  EXPECT_EQ(AuthorityFor("a b/c?d"), "a%20b%2Fc%3Fd");
}

TEST(TargetTest, HostPortAndLoopback) {
  auto hp = SplitHostPort("localhost:50051");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "localhost");
  EXPECT_EQ(hp->port, "50051");
  // The brackets only delimit the address: they are stripped from the host, which is the form
  // IsLoopbackHost and ProxyFor are given.
  hp = SplitHostPort("[::1]:50051");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  // A missing port means 443, but a colon with nothing after it is refused rather than given that
  // default.
  EXPECT_EQ(SplitHostPort("example.com")->port, "443");
  EXPECT_FALSE(SplitHostPort("host:"));
  EXPECT_FALSE(SplitHostPort(""));
  for (const char* h : {"localhost", "127.0.0.1", "127.8.9.10", "::1"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  // The host must match as a whole: neither the prefix in "localhost.example" nor the near miss
  // "::2" counts as loopback.
  for (const char* h : {"example.com", "128.0.0.1", "::2", "localhost.example"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

// Leading zeros are accepted, so "050051" is valid, but signs, spaces and trailing letters are
// not. 4294967297 is 2^32 + 1 and would pass as port 1 if the value were wrapped to 32 bits.
TEST(TargetTest, PortsOutsideTheRangeOrNotDecimalAreRefusedAtOpen) {
  const struct {
    const char* port;
    bool valid;
  } kPorts[] = {
      {"0", true},      {"50051", true},       {"65535", true}, {"050051", true}, {"65536", false},
      {"99999", false}, {"4294967297", false}, {"-1", false},   {"+80", false},   {"http", false},
      {"80a", false},   {" 80", false},        {"", false},
  };
  for (const auto& c : kPorts) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(IsValidPort(c.port), c.valid);
  }
  // The text depends on the order of checks in ReadTarget: "localhost:" already fails in
  // SplitHostPort, so it is reported as having no host and never reaches the port check.
  const struct {
    const char* target;
    const char* text;
  } kRefused[] = {
      {"localhost:99999",
       "rpc error: code = InvalidArgument desc = target \"localhost:99999\" has an invalid port "
       "\"99999\": a port is a decimal number from 0 to 65535"},
      {"[::1]:http",
       "rpc error: code = InvalidArgument desc = target \"[::1]:http\" has an invalid port "
       "\"http\": a port is a decimal number from 0 to 65535"},
      {"localhost:", "rpc error: code = InvalidArgument desc = target \"localhost:\" has no host"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.target);
    // Nothing listens at these targets and nothing needs to: ReadTarget returns its error before
    // the pipe or the worker thread exists.
    auto opened = Channel::Open(c.target, Security::kPlaintext);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

TEST(ChannelOpenTest, NoDescriptorsLeftFailsTheOpenWithTheReason) {
  // In a child process: its descriptor limit is lowered and used up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{32, 32};
    setrlimit(RLIMIT_NOFILE, &lim);
    // Opens files until the limit of 32 is reached, so that pipe2, the first descriptor Open asks
    // for after the target passes its checks, is the call that fails.
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    auto opened = Channel::Open("localhost:50051", Security::kPlaintext);
    bool ok = !opened.ok() &&
              opened.error().text() ==
                  "rpc error: code = ResourceExhausted desc = cannot create the channel's wake-up "
                  "pipe: pipe2: too many open files";
    // The verdict travels in the exit status because a failed expectation in the child would not
    // be counted by the parent. _exit also keeps the child from running the exit handlers it
    // inherited from the test process.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child exited by itself; one killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProxyTest, LoopbackIsNeverProxied) {
  ProxyEnvironment env{"http://proxy:3128", "", "http://proxy:3128", "GET"};
  EXPECT_FALSE(ProxyFor("localhost", env));
  EXPECT_FALSE(ProxyFor("127.0.0.1", env));
  EXPECT_FALSE(ProxyFor("::1", env));
  // The same settings do proxy an ordinary host, so the three misses above come from the loopback
  // rule alone.
  EXPECT_EQ(ProxyFor("example.com", env), "http://proxy:3128");
  // An entry with a leading dot covers the domain itself as well as its subdomains, and the space
  // after the comma is ignored.
  env.no_proxy = "other.org, .example.com";
  EXPECT_FALSE(ProxyFor("api.example.com", env));
  EXPECT_FALSE(ProxyFor("example.com", env));
  EXPECT_EQ(ProxyFor("example.org", env), "http://proxy:3128");
  env.https_proxy.clear();  // HTTP_PROXY alone does not apply to these requests
  EXPECT_FALSE(ProxyFor("example.org", env));
}

TEST(BackoffTest, NominalScheduleAndCeiling) {
  // Each delay is 1.6 times the one before, starting from 1 second, until the ceiling: index 10
  // gives 109.95, and index 11 would give 175.9 but is cut to 120.
  const double kNominal[] = {
      1,          1.6,         2.56,         4.096,          6.5536, 10.48576, 16.777216,
      26.8435456, 42.94967296, 68.719476736, 109.9511627776, 120,    120,      120};
  testing::FixedRandom mid({0.5});  // 1 + 0.2 * (2 * 0.5 - 1) = 1: no jitter
  Backoff b(mid);
  for (int n = 0; n < 14; ++n) {
    SCOPED_TRACE(n);
    EXPECT_NEAR(std::chrono::duration<double>(b.Delay(n)).count(), kNominal[n], 1e-6);
  }
}

TEST(BackoffTest, JitterBoundsAfterTheCeilingAndIndexZeroExact) {
  testing::FixedRandom low({0.0}), high({0.999999999});
  Backoff lo(low), hi(high);
  EXPECT_EQ(lo.Delay(0), seconds(1));  // no jitter at index 0
  EXPECT_EQ(hi.Delay(0), seconds(1));
  EXPECT_NEAR(std::chrono::duration<double>(lo.Delay(1)).count(), 1.6 * 0.8, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(hi.Delay(1)).count(), 1.6 * 1.2, 1e-6);
  // Jitter is applied after the ceiling, so the capped 120 seconds spreads from 120 * 0.8 = 96 to
  // 120 * 1.2 = 144. Capping last would hold the upper value at 120.
  EXPECT_NEAR(std::chrono::duration<double>(lo.Delay(20)).count(), 96, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(hi.Delay(20)).count(), 144, 1e-3);
}

// The timeout is the larger of 20 seconds and the delay: index 6 is still below the floor, and
// index 7, at 26.84 seconds, is the first to exceed it.
TEST(BackoffTest, ConnectTimeoutIsTwentySecondsOrTheDelay) {
  testing::FixedRandom mid({0.5});
  Backoff b(mid);
  EXPECT_EQ(Backoff::ConnectTimeout(b.Delay(0)), seconds(20));
  EXPECT_EQ(Backoff::ConnectTimeout(b.Delay(6)), seconds(20));  // 16.78 s
  EXPECT_NEAR(std::chrono::duration<double>(Backoff::ConnectTimeout(b.Delay(7))).count(),
              26.8435456, 1e-6);
  EXPECT_EQ(Backoff::ConnectTimeout(b.Delay(30)), seconds(120));
}

// Time moves only through Advance. The call runs from minute 0 to 60, so the checks at 30 and 60
// find it in progress. The check at 90 still fails because the call was active after the previous
// one, and it starts a new period ending at 120, where the tracker goes idle.
TEST(IdleTrackerTest, GoesIdleOnlyAfterAQuietPeriod) {
  testing::FakeClock clock;
  IdleTracker t(std::chrono::minutes(30), clock);
  t.Start();
  EXPECT_EQ(t.next_check(), clock.Now() + std::chrono::minutes(30));
  t.CallStarted();
  clock.Advance(std::chrono::minutes(30));
  EXPECT_FALSE(t.Check());  // a call in progress, however long
  clock.Advance(std::chrono::minutes(30));
  EXPECT_FALSE(t.Check());
  t.CallEnded();
  clock.Advance(std::chrono::minutes(30));
  EXPECT_FALSE(t.Check());  // a call since the last check
  EXPECT_EQ(t.next_check(), clock.Now() + std::chrono::minutes(30));
  clock.Advance(std::chrono::minutes(30));
  EXPECT_TRUE(t.Check());  // nothing since: idle
}

// A thread meets the failure it was given only while that very failure is
// published: a new failure, a state that is no failure, another channel's
// failure and another thread all miss.
TEST(FailureCacheTest, AThreadSeesOnlyTheFailureItWasGiven) {
  FailureCache cache, other;
  EXPECT_EQ(cache.Seen(), nullptr);
  cache.Publish(true);
  EXPECT_EQ(cache.Seen(), nullptr);  // not given yet
  cache.Remember("first");
  ASSERT_NE(cache.Seen(), nullptr);
  EXPECT_EQ(*cache.Seen(), "first");
  // What a thread was given is kept per thread, so another thread finds nothing although the
  // failure is still published.
  std::thread([&] { EXPECT_EQ(cache.Seen(), nullptr); }).join();
  other.Publish(true);
  EXPECT_EQ(other.Seen(), nullptr);
  // Publishing in the other cache has not displaced what this thread remembers for the first one.
  EXPECT_NE(cache.Seen(), nullptr);
  cache.Publish(true);  // a later failure
  EXPECT_EQ(cache.Seen(), nullptr);
  cache.Remember("second");
  ASSERT_NE(cache.Seen(), nullptr);
  EXPECT_EQ(*cache.Seen(), "second");
  cache.Publish(false);
  EXPECT_EQ(cache.Seen(), nullptr);
}

TEST(LogConfigTest, SeverityValuesAndTheirEffects) {
  // Static storage lets the lambda read the map without a capture. The pointers it returns stay
  // good only until the map is next changed.
  static std::map<std::string, std::string> env;
  auto get = [](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // Unset and empty both mean the default, 2. Names match in all capitals or all lower case only;
  // mixed case and unknown words give 4 instead of the default.
  const struct {
    const char* value;  // nullptr: unset
    int min;
  } kCases[] = {{nullptr, 2},   {"", 2},        {"ERROR", 2}, {"error", 2},
                {"WARNING", 1}, {"warning", 1}, {"INFO", 0},  {"info", 0},
                {"Error", 4},   {"debug", 4},   {"warn", 4},  {"FATAL", 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    env.clear();
    if (c.value) env["REEDRPC_LOG_SEVERITY"] = c.value;
    EXPECT_EQ(log::ParseConfig(get).min_severity, c.min);
  }
  // Unlike the severity, the format name is matched whatever its case.
  env = {{"REEDRPC_LOG_VERBOSITY", "2"}, {"REEDRPC_LOG_FORMAT", "JsOn"}};
  log::Config c = log::ParseConfig(get);
  EXPECT_EQ(c.verbosity, 2);
  EXPECT_TRUE(c.json);
  env = {{"REEDRPC_LOG_FORMAT", "text"}};
  EXPECT_FALSE(log::ParseConfig(get).json);

  // The whole value must be a decimal number with an optional sign that fits in 64 bits. Anything
  // else gives 0, and a value out of range is not clamped to the nearest limit.
  const struct {
    const char* value;
    int64_t verbosity;
  } kVerbosity[] = {
      {"2", 2},
      {"+2", 2},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},   // too large for 64 bits
      {"4294967298", 4294967298},   // never wrapped to 32 bits
      {"18446744073709551618", 0},  // would wrap to 2
      {" 2", 0},
      {"2 ", 0},
      {"2x", 0},
      {"x", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"0x10", 0},
  };
  for (const auto& v : kVerbosity) {
    SCOPED_TRACE(v.value);
    env = {{"REEDRPC_LOG_VERBOSITY", v.value}};
    EXPECT_EQ(log::ParseConfig(get).verbosity, v.verbosity);
  }
}

TEST(LogConfigTest, TextAndJsonLines) {
  log::Config text{0, 0, false}, json{0, 0, true};
  std::string line = log::FormatLine(text, log::Severity::kWarning, "core", "hello");
  // The text line carries the current time, so it is matched by pattern; the JSON line below has
  // none and can be compared exactly. There the component becomes part of the message, and its
  // quotes are escaped.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARNING: \[core\] hello)")))
      << line;
  EXPECT_EQ(log::FormatLine(json, log::Severity::kError, "transport", "say \"x\""),
            R"({"message":"[transport] say \"x\"","severity":"ERROR"})");
}

}  // namespace
}  // namespace reedrpc::channel
