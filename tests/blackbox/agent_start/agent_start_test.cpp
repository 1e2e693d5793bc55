// The tracing agent's start as the outside sees it: which service and instance the collector
// hears from, which calls carry the "authentication" metadata, the fatal start-up lines and exit
// status for settings that cannot be read, a collector that is missing or cannot be reached, and
// the collector connection through an HTTP CONNECT proxy.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "raw_proxy.h"
#include "support/extension_env.h"
#include "support/fake_platform.h"
#include "support/invoke_endpoint.h"
#include "support/process.h"
#include "support/tcp.h"
#include "test_collector.h"

namespace {

using bb::invoke;
using bb::kPort;

using namespace std::chrono_literals;
using collector::kCollectMethod;
using collector::kFetchConfigurationsMethod;
using collector::kKeepAliveMethod;
using collector::kReportPropertiesMethod;

constexpr int kDefaultCollectorPort = 11800;
const std::string kSecret = "s3cret-Auth-9f7e";

// The address part of a made instance name: the machine's first IPv4 address that is not
// loopback (an IPv4-mapped IPv6 address counts as its IPv4 address), or "no-hostname".
std::string firstIpv4OrNoHostname() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "no-hostname";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)) {
      memcpy(&v4, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr[12], 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found.empty() ? "no-hostname" : found;
}

// A made instance name: a version-1 UUID in 32 lowercase hex digits, "@" and the address part.
void expectMadeInstanceName(const std::string& name) {
  static const std::regex form("[0-9a-f]{12}1[0-9a-f]{3}[89ab][0-9a-f]{15}@(.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, form)) << name;
  EXPECT_EQ(m[1], firstIpv4OrNoHostname()) << name;
}

std::string regexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// One standard-log line: local date and time, a space and `message` (which holds its line end).
bool isStandardLogLine(const std::string& text, const std::string& message) {
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + regexEscape(message));
  return std::regex_match(text, line);
}

// Sends one notification and expects it answered 200 and printed.
void expectServed(bb::Process& process) {
  auto client = bb::TcpClient::connect(kPort);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(invoke(R"({"traceId":"t-9","invokedFunctionUrn":"urn:9"})")));
  auto got = client->readResponse(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(got->body, "succeed to get invoke request");
  EXPECT_TRUE(process.waitForOut(" invoke request URN --  urn:9\n", 2s)) << process.out();
}

// Every line of `err` is one of the tracing agent's.
void expectOnlyAgentLines(const std::string& err) {
  static const std::regex agentLine(R"(tarnagent-gRPC\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_match(line, agentLine)) << line;
}

bb::FakePlatform::Answerer accepting() {
  return [](int, const std::string&) { return bb::FakePlatform::okAnswer(); };
}

// Answers nothing: the registration waits for ever (within its time limit).
bb::FakePlatform::Answerer silent() {
  return [](int, const std::string&) { return std::string(); };
}

std::unique_ptr<bb::Process> startServing(const bb::Env& env) {
  auto process = bb::Process::start(EXTENSION_BINARY, env);
  EXPECT_TRUE(process);
  if (process) {
    EXPECT_TRUE(bb::waitForPort(kPort)) << process->err();
  }
  return process;
}

// A fresh collector, and the extension serving with it as its collector.
struct Started {
  std::unique_ptr<collector::TestCollector> sink;
  std::unique_ptr<bb::Process> process;  // ends before the collector
};

Started startWithCollector(const bb::FakePlatform& platform, const bb::Env& env) {
  Started started{collector::TestCollector::start(), nullptr};
  EXPECT_TRUE(started.sink);
  if (started.sink) {
    started.process =
        startServing(bb::extensionEnv(platform.address(), started.sink->address(), env));
  }
  return started;
}

TEST(AgentStart, DefaultsReachTheCollectorAtPort11800) {
  auto sink = collector::TestCollector::start(kDefaultCollectorPort);
  ASSERT_TRUE(sink) << "127.0.0.1:11800 is taken: run in a network namespace of its own";
  bb::FakePlatform platform(accepting());
  auto process = startServing({{"EXTENSION_API_ADDR", platform.address()}});
  ASSERT_TRUE(process);
  ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, 1));
  ASSERT_TRUE(sink->waitForMessages(kKeepAliveMethod, 1));
  ASSERT_TRUE(sink->waitForCalls(kFetchConfigurationsMethod, 1));
  ASSERT_TRUE(sink->waitForCalls(kCollectMethod, 1));
  expectServed(*process);
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));

  auto properties = sink->instanceProperties();
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties[0].service(), "testservice");
  expectMadeInstanceName(properties[0].serviceinstance());
  EXPECT_EQ(properties[0].layer(), "");
  auto segments = sink->segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].service(), "testservice");
  EXPECT_EQ(segments[0].serviceinstance(), properties[0].serviceinstance());
  auto pings = sink->keepAlives();
  ASSERT_EQ(pings.size(), 1u);  // the next one is 20 seconds away
  EXPECT_EQ(pings[0].service(), "testservice");
  EXPECT_EQ(pings[0].serviceinstance(), properties[0].serviceinstance());
  auto fetches = sink->configurationRequests();
  ASSERT_EQ(fetches.size(), 1u);  // the discovery interval is 20 seconds
  EXPECT_EQ(fetches[0].service(), "testservice");
  for (const auto& call : sink->calls()) EXPECT_EQ(call.value("authentication"), "") << call.method;
  EXPECT_EQ(process->err(), "");
}

TEST(AgentStart, EachStartMakesANewInstanceName) {
  auto sink = collector::TestCollector::start();
  ASSERT_TRUE(sink);
  bb::FakePlatform platform(accepting());
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run) {
    size_t before = sink->instanceProperties().size();
    auto process = startServing(bb::extensionEnv(platform.address(), sink->address()));
    ASSERT_TRUE(process);
    ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, before + 1));
    names.push_back(sink->instanceProperties().back().serviceinstance());
  }
  EXPECT_NE(names[0], names[1]);
}

struct NameCase {
  std::string name;
  bb::Env env;
  std::string service;
  std::string instance;  // empty: a made name
  std::string layer;
};

TEST(AgentStart, ServiceAndInstanceNamesFromTheEnvironment) {
  const NameCase cases[] = {
      {"both set",
       {{"SW_AGENT_NAME", "billing-fn"}, {"SW_AGENT_INSTANCE_NAME", "instance-7@edge"}},
       "billing-fn",
       "instance-7@edge",
       ""},
      {"empty name keeps testservice", {{"SW_AGENT_NAME", ""}}, "testservice", "", ""},
      {"empty instance name makes one", {{"SW_AGENT_INSTANCE_NAME", ""}}, "testservice", "", ""},
      {"layer", {{"SW_AGENT_LAYER", "FAAS"}}, "testservice", "", "FAAS"},
  };
  bb::FakePlatform platform(accepting());
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sink, process] = startWithCollector(platform, c.env);
    ASSERT_TRUE(sink && process);
    ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, 1));
    ASSERT_TRUE(sink->waitForMessages(kKeepAliveMethod, 1));
    expectServed(*process);
    ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
    auto properties = sink->instanceProperties()[0];
    auto ping = sink->keepAlives()[0];
    auto segment = sink->segments()[0];
    EXPECT_EQ(properties.service(), c.service);
    EXPECT_EQ(ping.service(), c.service);
    EXPECT_EQ(segment.service(), c.service);
    EXPECT_EQ(properties.layer(), c.layer);
    EXPECT_EQ(ping.layer(), c.layer);
    EXPECT_EQ(ping.serviceinstance(), properties.serviceinstance());
    if (c.instance.empty()) {
      expectMadeInstanceName(properties.serviceinstance());
    } else {
      EXPECT_EQ(properties.serviceinstance(), c.instance);
    }
    EXPECT_EQ(segment.serviceinstance(), properties.serviceinstance());
  }
}

struct QuietCase {
  std::string name;
  bb::Env env;
  std::string silentMethod;  // the collector never hears this method
};

// Settings that switch a background task off, or a sampler that records nothing.
TEST(AgentStart, SettingsThatSilenceACall) {
  const QuietCase cases[] = {
      {"discovery interval 0",
       {{"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "0"}},
       kFetchConfigurationsMethod},
      {"negative discovery interval",
       {{"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "-5"}},
       kFetchConfigurationsMethod},
      {"negative heartbeat period",
       {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "-1"}},
       kReportPropertiesMethod},
      {"sample rate 0: no segment", {{"SW_AGENT_SAMPLE", "0"}}, kCollectMethod},
  };
  bb::FakePlatform platform(accepting());
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sink, process] = startWithCollector(platform, c.env);
    ASSERT_TRUE(sink && process);
    expectServed(*process);
    // Some other call shows that the agent is up and talking to the collector.
    ASSERT_TRUE(sink->waitForCalls(
        c.silentMethod == kCollectMethod ? kReportPropertiesMethod : kCollectMethod, 1));
    std::this_thread::sleep_for(300ms);
    if (c.silentMethod == kCollectMethod) {
      EXPECT_TRUE(sink->segments().empty());
    } else {
      EXPECT_TRUE(sink->calls(c.silentMethod).empty());
    }
    if (c.silentMethod == kReportPropertiesMethod) {
      EXPECT_TRUE(sink->calls(kKeepAliveMethod).empty());
    }
    EXPECT_EQ(process->err(), "");
  }
}

struct FatalCase {
  std::string name;
  bb::Env env;
  std::string message;  // the fatal line after its date and time
  bool useCollector = true;
};

// A setting that cannot be read ends the process with its one fatal line and status 1, also while
// the registration waits for its answer; nothing reaches the collector.
TEST(AgentStart, FatalStarts) {
  const FatalCase cases[] = {
      {"heartbeat period not whole",
       {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1.5"}},
       "new reporter error SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=1.5: parseInt: parsing \"1.5\": "
       "invalid syntax \n"},
      {"heartbeat period out of range",
       {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "9223372036854775808"}},
       "new reporter error SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=9223372036854775808: parseInt: "
       "parsing \"9223372036854775808\": value out of range \n"},
      {"discovery interval not whole",
       {{"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "1.5"}},
       "new reporter error SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL=1.5: parseInt: "
       "parsing \"1.5\": invalid syntax \n"},
      {"a bad heartbeat period wins over a bad queue size",
       {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "abc"},
        {"SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE", "abc"}},
       "new reporter error SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD=abc: parseInt: parsing \"abc\": "
       "invalid syntax \n"},
      {"sample rate not a number",
       {{"SW_AGENT_SAMPLE", "abc"}},
       "create tracer error SW_AGENT_SAMPLE=abc: parseFloat: parsing \"abc\": invalid syntax \n"},
      {"sample rate out of range",
       {{"SW_AGENT_SAMPLE", "1e999"}},
       "create tracer error SW_AGENT_SAMPLE=1e999: parseFloat: parsing \"1e999\": value out of "
       "range \n"},
      {"collector target that cannot be parsed",
       {{"SW_AGENT_COLLECTOR_BACKEND_SERVICES", "collector%zz:11800"}},
       "new reporter error failed to parse target \"collector%zz:11800\": invalid URL escape "
       "\"%zz\" \n",
       false},
  };
  bb::FakePlatform platform(silent());
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = collector::TestCollector::start();
    ASSERT_TRUE(sink);
    auto process = bb::Process::start(
        EXTENSION_BINARY,
        bb::extensionEnv(platform.address(), c.useCollector ? sink->address() : "", c.env));
    ASSERT_TRUE(process);
    auto status = process->wait(5s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(isStandardLogLine(process->err(), c.message)) << process->err();
    EXPECT_EQ(process->out(), "");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sink->calls().empty());
  }
}

struct DroppedCase {
  std::string name;
  std::string badName;
  std::string badValue;
};

// A queue size or hook switch that cannot be read drops every reporter setting from the
// environment without a word: no "authentication", heartbeat and discovery back at 20 seconds,
// no layer. The collector address from the environment still counts.
TEST(AgentStart, UnreadableSettingDropsTheReporterEnvironment) {
  const DroppedCase cases[] = {
      {"queue size", "SW_AGENT_COLLECTOR_MAX_SEND_QUEUE_SIZE", "abc"},
      {"hook switch", "SW_AGENT_PROCESS_STATUS_HOOK_ENABLE", "yes"},
  };
  bb::FakePlatform platform(accepting());
  for (const DroppedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sink, process] =
        startWithCollector(platform, {{"SW_AGENT_AUTHENTICATION", kSecret},
                                      {"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1"},
                                      {"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "1"},
                                      {"SW_AGENT_LAYER", "FAAS"},
                                      {c.badName, c.badValue}});
    ASSERT_TRUE(sink && process);
    ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, 1));
    expectServed(*process);
    ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
    // The keep-alive that follows the accepted properties at once, and no second one: with the
    // 1-second settings in force a second keep-alive and a second fetch would have come.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(sink->keepAlives().size(), 1u);
    EXPECT_EQ(sink->calls(kFetchConfigurationsMethod).size(), 1u);
    EXPECT_EQ(sink->instanceProperties()[0].layer(), "");
    for (const auto& call : sink->calls())
      EXPECT_EQ(call.value("authentication"), "") << call.method;
    EXPECT_TRUE(process->running());
    EXPECT_EQ(process->err(), "");
  }
}

TEST(AgentStart, AuthenticationRidesOnSegmentsPropertiesAndKeepAlives) {
  bb::FakePlatform platform(accepting());
  auto [sink, process] =
      startWithCollector(platform, {{"SW_AGENT_AUTHENTICATION", kSecret},
                                    {"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1"},
                                    {"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "1"}});
  ASSERT_TRUE(sink && process);
  expectServed(*process);
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
  ASSERT_TRUE(sink->waitForMessages(kKeepAliveMethod, 1, 4s));
  ASSERT_TRUE(sink->waitForCalls(kFetchConfigurationsMethod, 2, 4s));
  for (const char* method : {kCollectMethod, kReportPropertiesMethod, kKeepAliveMethod}) {
    auto calls = sink->calls(method);
    ASSERT_FALSE(calls.empty()) << method;
    for (const auto& call : calls) EXPECT_EQ(call.value("authentication"), kSecret) << method;
  }
  for (const auto& call : sink->calls(kFetchConfigurationsMethod))
    EXPECT_EQ(call.value("authentication"), "");
  EXPECT_EQ(process->err(), "");
}

// The secret stays off stdout and stderr when the collector refuses every call, and when it is
// not there at all.
TEST(AgentStart, AuthenticationNeverPrinted) {
  bb::FakePlatform platform(accepting());
  bb::Env env = {{"SW_AGENT_AUTHENTICATION", kSecret},
                 {"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1"},
                 {"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "1"}};
  {
    SCOPED_TRACE("collector refuses every call");
    auto sink = collector::TestCollector::start();
    ASSERT_TRUE(sink);
    auto refusal = collector::Answer::error(16, "bad token");  // UNAUTHENTICATED
    refusal.afterMessages = 1;
    for (const char* method :
         {kCollectMethod, kReportPropertiesMethod, kKeepAliveMethod, kFetchConfigurationsMethod})
      sink->setAnswer(method, refusal);
    auto process = startServing(bb::extensionEnv(platform.address(), sink->address(), env));
    ASSERT_TRUE(process);
    expectServed(*process);
    ASSERT_TRUE(sink->waitForCalls(kReportPropertiesMethod, 2, 4s));
    ASSERT_TRUE(process->waitForErr("report serviceInstance properties error", 2s));
    std::string all = process->out() + process->err();
    EXPECT_EQ(all.find(kSecret), std::string::npos) << all;
    expectOnlyAgentLines(process->err());
  }
  {
    SCOPED_TRACE("no collector");
    auto sink = collector::TestCollector::start();
    ASSERT_TRUE(sink);
    std::string gone = sink->address();
    sink.reset();
    auto process = startServing(bb::extensionEnv(platform.address(), gone, env));
    ASSERT_TRUE(process);
    expectServed(*process);
    ASSERT_TRUE(process->waitForErr("report serviceInstance properties error", 3s));
    ASSERT_TRUE(process->waitForErr("fetch dynamic configuration error", 3s));
    std::string all = process->out() + process->err();
    EXPECT_EQ(all.find(kSecret), std::string::npos) << all;
    expectOnlyAgentLines(process->err());
  }
}

// The hook switch takes twelve words; any other text drops the reporter's environment settings,
// the switch with them. With the hook on, the first heartbeat cycle writes the process-status file
// under TMPDIR before it reports the instance properties.
TEST(AgentStart, ProcessStatusHookSwitchWords) {
  const std::pair<std::string, bool> words[] = {
      {"TRUE", true},  {"True", true}, {"t", true},      {"1", true},
      {"tRUE", false}, {"yes", false}, {"false", false},
  };
  char pattern[] = "/tmp/agent-start-hook-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path tmp = pattern;
  bb::FakePlatform platform(accepting());
  for (const auto& [word, on] : words) {
    SCOPED_TRACE(word);
    auto [sink, process] = startWithCollector(
        platform, {{"SW_AGENT_PROCESS_STATUS_HOOK_ENABLE", word}, {"TMPDIR", tmp.string()}});
    ASSERT_TRUE(sink && process);
    ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, 1));
    std::filesystem::path file = tmp / "apache_skywalking" / "process" /
                                 std::to_string(process->pid()) / "metadata.properties";
    EXPECT_EQ(std::filesystem::exists(file), on) << file;
    EXPECT_EQ(process->err(), "");
  }
  std::filesystem::remove_all(tmp);
}

// A comma-separated list is one target, which never connects; the endpoint serves regardless.
TEST(AgentStart, TwoCollectorAddressesAreOneTargetThatNeverConnects) {
  auto first = collector::TestCollector::start();
  auto second = collector::TestCollector::start();
  ASSERT_TRUE(first && second);
  bb::FakePlatform platform(accepting());
  auto process =
      startServing(bb::extensionEnv(platform.address(), first->address() + "," + second->address(),
                                    {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1"}}));
  ASSERT_TRUE(process);
  expectServed(*process);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(first->calls().empty());
  EXPECT_TRUE(second->calls().empty());
  EXPECT_TRUE(process->running());
  expectOnlyAgentLines(process->err());
}

// Making the reporter never waits for the collector: the endpoint accepts at once, whether the
// collector's port is closed or a listener there never speaks HTTP/2.
TEST(AgentStart, EndpointServesAtOnceWithTheCollectorDown) {
  bb::FakePlatform platform(accepting());
  auto closed = collector::TestCollector::start();
  ASSERT_TRUE(closed);
  std::string closedAddress = closed->address();
  closed.reset();
  bb::RawProxy mute(bb::RawProxy::Mode::kSilent);
  const std::pair<std::string, std::string> targets[] = {
      {"closed port", closedAddress},
      {"listener that never answers", "127.0.0.1:" + std::to_string(mute.port())},
  };
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    auto process =
        bb::Process::start(EXTENSION_BINARY, bb::extensionEnv(platform.address(), target));
    ASSERT_TRUE(process);
    // The connect deadline is 20 seconds; a start that waited for it would miss this by far.
    EXPECT_TRUE(bb::waitForPort(kPort, 2s)) << process->err();
    expectServed(*process);
    EXPECT_TRUE(process->running());
    expectOnlyAgentLines(process->err());
  }
}

// The connection to a collector that accepts but never answers is made and waits: the
// listener receives the start of the HTTP/2 preface.
TEST(AgentStart, SilentCollectorIsDialled) {
  bb::FakePlatform platform(accepting());
  bb::RawProxy mute(bb::RawProxy::Mode::kSilent);
  auto process = bb::Process::start(
      EXTENSION_BINARY,
      bb::extensionEnv(platform.address(), "127.0.0.1:" + std::to_string(mute.port())));
  ASSERT_TRUE(process);
  ASSERT_TRUE(mute.waitForHeads(1, 3s)) << process->err();
  EXPECT_EQ(mute.heads()[0], "PRI * HTTP/2.0\r\n\r\n");
  EXPECT_EQ(mute.connections(), 1);
}

struct ProxyCase {
  std::string name;
  bb::Env env;       // "<proxy>" in a value stands for the proxy's port
  std::string head;  // the CONNECT head the proxy receives; empty: the proxy hears nothing
};

std::string withProxyPort(std::string value, int port) {
  size_t at = value.find("<proxy>");
  if (at != std::string::npos) value.replace(at, 7, std::to_string(port));
  return value;
}

const std::string kConnect =
    "CONNECT collector.test:11800 HTTP/1.1\r\nHost: collector.test:11800\r\nUser-Agent: "
    "tarnweave-grpc/1.0\r\n";

// The collector named by a host that is not loopback goes through HTTPS_PROXY in a CONNECT
// tunnel; exempt hosts and other proxy variables leave the proxy out.
TEST(AgentStart, CollectorConnectionThroughAProxy) {
  const ProxyCase cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://127.0.0.1:<proxy>"}}, kConnect + "\r\n"},
      {"with user and password",
       {{"HTTPS_PROXY", "http://user:pr0xy%2Fpass@127.0.0.1:<proxy>"}},
       kConnect + "Proxy-Authorization: Basic dXNlcjpwcjB4eS9wYXNz\r\n\r\n"},
      {"https_proxy without a scheme", {{"https_proxy", "127.0.0.1:<proxy>"}}, kConnect + "\r\n"},
      {"NO_PROXY names the host",
       {{"HTTPS_PROXY", "http://127.0.0.1:<proxy>"}, {"NO_PROXY", "collector.test"}},
       ""},
      {"no_proxy names a parent domain",
       {{"HTTPS_PROXY", "http://127.0.0.1:<proxy>"}, {"no_proxy", " .TEST "}},
       ""},
      {"HTTP_PROXY serves the registration only", {{"HTTP_PROXY", "http://127.0.0.1:<proxy>"}}, ""},
  };
  bb::FakePlatform platform(accepting());
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    bb::RawProxy proxy(bb::RawProxy::Mode::kRefuse);
    bb::Env env;
    for (const auto& [name, value] : c.env) env[name] = withProxyPort(value, proxy.port());
    auto process = startServing(bb::extensionEnv(platform.address(), "collector.test:11800", env));
    ASSERT_TRUE(process);
    if (c.head.empty()) {
      // The connection goes direct: the agent's own lookup of the name fails.
      ASSERT_TRUE(process->waitForErr("lookup collector.test", 3s)) << process->err();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(proxy.connections(), 0);
    } else {
      ASSERT_TRUE(proxy.waitForHeads(1, 3s));
      EXPECT_EQ(proxy.heads()[0], c.head);
      // The refusal is logged with the password masked.
      ASSERT_TRUE(process->waitForErr("407", 3s)) << process->err();
      EXPECT_EQ(process->err().find("pr0xy"), std::string::npos) << process->err();
      EXPECT_EQ(process->err().find("dXNlcjpwcjB4eS9wYXNz"), std::string::npos);
    }
    expectServed(*process);
    expectOnlyAgentLines(process->err());
  }
}

// A proxy that opens the tunnel carries the whole collector connection.
TEST(AgentStart, CollectorCallsThroughAnOpenTunnel) {
  auto sink = collector::TestCollector::start();
  ASSERT_TRUE(sink);
  bb::RawProxy proxy(bb::RawProxy::Mode::kTunnel, sink->port());
  bb::FakePlatform platform(accepting());
  auto process = startServing(
      bb::extensionEnv(platform.address(), "collector.test:11800",
                       {{"HTTPS_PROXY", proxy.url()}, {"SW_AGENT_AUTHENTICATION", kSecret}}));
  ASSERT_TRUE(process);
  expectServed(*process);
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));
  ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, 1));
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{kConnect + "\r\n"});
  EXPECT_EQ(sink->calls(kCollectMethod)[0].value("authentication"), kSecret);
  EXPECT_EQ(sink->segments()[0].service(), "testservice");
  EXPECT_EQ(process->err(), "");
}

// Loopback collectors are never proxied, whatever HTTPS_PROXY says.
TEST(AgentStart, LoopbackCollectorBypassesTheProxy) {
  bb::RawProxy proxy(bb::RawProxy::Mode::kRefuse);
  bb::FakePlatform platform(accepting());
  auto [sink, process] = startWithCollector(platform, {{"HTTPS_PROXY", proxy.url()}});
  ASSERT_TRUE(sink && process);
  ASSERT_TRUE(sink->waitForMessages(kReportPropertiesMethod, 1));
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(process->err(), "");
}

}  // namespace
