// The instance heartbeat, configuration discovery and the process-status file of the real binary,
// with one-second cycles against a real gRPC collector: what the collector receives and in what
// order, the metadata of each call, scripted failures and commands, and the file on disk.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "support/collected_segments.h"
#include "support/traced_extension.h"
#include "test_collector.h"

namespace {

using namespace std::chrono_literals;
using collector::kCollectMethod;
using collector::kFetchConfigurationsMethod;
using collector::kKeepAliveMethod;
using collector::kReportPropertiesMethod;
using collector::TestCollector;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const bb::Env kFastCycles = {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "1"},
                             {"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "1"}};

bb::Env fastCycles(bb::Env extra) {
  extra.insert(kFastCycles.begin(), kFastCycles.end());
  return extra;
}

Pairs pairsOf(const google::protobuf::RepeatedPtrField<skywalking::v3::KeyStringValuePair>& kv) {
  Pairs out;
  for (const auto& p : kv) out.emplace_back(p.key(), p.value());
  return out;
}

// The machine's non-loopback IPv4 addresses in the system's order, as the properties list them.
std::vector<std::string> machineIpv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(e->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    out.push_back(inet_ntop(AF_INET, &in->sin_addr, text, sizeof text));
  }
  freeifaddrs(list);
  return out;
}

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The properties as they must arrive for process `pid`, the language tag taken as sent.
Pairs expectedProperties(pid_t pid, const std::string& language, const std::string& labels) {
  Pairs out = {{"Process No.", std::to_string(pid)},
               {"hostname", hostName()},
               {"language", language},
               {"OS Name", "linux"}};
  for (const auto& address : machineIpv4()) out.emplace_back("ipv4", address);
  if (!labels.empty()) out.emplace_back("processLabels", labels);
  return out;
}

bool hasKey(const collector::CallRecord& call, const std::string& key) {
  for (const auto& [k, v] : call.metadata)
    if (k == key) return true;
  return false;
}

// Index of the first call of `method` among all calls in the order they began, or -1.
int firstIndex(const std::vector<collector::CallRecord>& calls, const std::string& method) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].method == method) return static_cast<int>(i);
  return -1;
}

TEST(Heartbeat, PropertiesOnceThenKeepAlives) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext =
      bb::TracedExtension::start(sink->address(), fastCycles({{"SW_AGENT_LAYER", "FAAS"},
                                                              {"SW_AGENT_PROCESS_LABELS", "a,b"},
                                                              {"SW_AGENT_AUTHENTICATION", "tok"}}));
  ASSERT_TRUE(ext);
  ASSERT_TRUE(sink->waitForCalls(kKeepAliveMethod, 3, 5s));
  ASSERT_TRUE(sink->waitForCalls(kFetchConfigurationsMethod, 3, 5s));

  auto all = sink->calls();
  int properties = firstIndex(all, kReportPropertiesMethod);
  int keepAlive = firstIndex(all, kKeepAliveMethod);
  ASSERT_GE(properties, 0);
  EXPECT_LT(properties, keepAlive);
  EXPECT_EQ(sink->calls(kReportPropertiesMethod).size(), 1u);

  auto reported = sink->instanceProperties();
  ASSERT_EQ(reported.size(), 1u);
  const auto& props = reported[0];
  EXPECT_EQ(props.service(), "testservice");
  static const std::regex instance(R"([0-9a-f]{32}@(\d+\.\d+\.\d+\.\d+|no-hostname))");
  EXPECT_TRUE(std::regex_match(props.serviceinstance(), instance)) << props.serviceinstance();
  EXPECT_EQ(props.layer(), "FAAS");
  Pairs got = pairsOf(props.properties());
  ASSERT_GE(got.size(), 3u);
  EXPECT_FALSE(got[2].second.empty());
  EXPECT_EQ(got, expectedProperties(ext->pid(), got[2].second, "a,b"));

  for (const auto& ping : sink->keepAlives()) {
    EXPECT_EQ(ping.service(), "testservice");
    EXPECT_EQ(ping.serviceinstance(), props.serviceinstance());
    EXPECT_EQ(ping.layer(), "FAAS");
  }
  for (const auto& request : sink->configurationRequests()) {
    EXPECT_EQ(request.service(), "testservice");
    EXPECT_EQ(request.uuid(), "");
  }
  // "authentication" rides on the management calls only.
  for (const auto& call : sink->calls()) {
    SCOPED_TRACE(call.method);
    if (call.method == kFetchConfigurationsMethod) {
      EXPECT_FALSE(hasKey(call, "authentication"));
    } else {
      EXPECT_EQ(call.value("authentication"), "tok");
    }
  }
  EXPECT_EQ(ext->process().err(), "");
}

TEST(Heartbeat, PropertiesRetriedUntilAccepted) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  sink->setAnswer(kReportPropertiesMethod, collector::Answer::error(14, "not ready"));
  auto ext = bb::TracedExtension::start(sink->address(), kFastCycles);
  ASSERT_TRUE(ext);
  ASSERT_TRUE(sink->waitForEndedCalls(kReportPropertiesMethod, 2, 5s));
  sink->setAnswer(kReportPropertiesMethod, collector::Answer::commands());
  EXPECT_EQ(sink->calls(kKeepAliveMethod).size(), 0u);
  ASSERT_TRUE(sink->waitForCalls(kKeepAliveMethod, 2, 5s));

  // The properties stop once accepted: two refused, one accepted.
  EXPECT_EQ(sink->calls(kReportPropertiesMethod).size(), 3u);
  auto all = sink->calls();
  int lastProperties = -1;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].method == kReportPropertiesMethod) lastProperties = static_cast<int>(i);
  EXPECT_LT(lastProperties, firstIndex(all, kKeepAliveMethod));
  std::vector<std::string> lines;
  for (const auto& message : bb::agentMessages(ext->process().err())) lines.push_back(message);
  const std::string refused =
      "report serviceInstance properties error rpc error: code = Unavailable desc = not ready";
  EXPECT_EQ(lines, (std::vector<std::string>{refused, refused}));
}

// Bytes that no message decodes from: a field key whose varint never ends.
const std::string kGarbageAnswer = "\xff\xff\xff";
const std::string kUndecodable =
    "rpc error: code = Internal desc = cannot decode the answer: not a valid Commands message";

// A collector that ends every call with OK but answers bytes that are not a message: each call
// fails as the client's own failure. The properties are tried again until they decode, and no
// keep-alive goes out until then.
TEST(Heartbeat, AnswersThatDoNotDecodeAreFailedCalls) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  for (const char* method : {kReportPropertiesMethod, kKeepAliveMethod, kFetchConfigurationsMethod})
    sink->setAnswer(method, collector::Answer::rawMessage(kGarbageAnswer));
  auto ext = bb::TracedExtension::start(sink->address(), kFastCycles);
  ASSERT_TRUE(ext);
  ASSERT_TRUE(sink->waitForEndedCalls(kReportPropertiesMethod, 2, 5s));
  ASSERT_TRUE(sink->waitForEndedCalls(kFetchConfigurationsMethod, 2, 5s));
  EXPECT_EQ(sink->calls(kKeepAliveMethod).size(), 0u);
  sink->setAnswer(kReportPropertiesMethod, collector::Answer::commands());
  ASSERT_TRUE(sink->waitForEndedCalls(kKeepAliveMethod, 2, 5s));
  std::this_thread::sleep_for(100ms);

  std::string err = ext->process().err();
  size_t properties = bb::countMessages(err, "report serviceInstance properties error ");
  EXPECT_GE(properties, 2u) << err;
  EXPECT_EQ(sink->calls(kReportPropertiesMethod).size(), properties + 1);
  EXPECT_GE(bb::countMessages(err, "send keep alive signal error "), 2u) << err;
  EXPECT_GE(bb::countMessages(err, "fetch dynamic configuration error "), 2u) << err;
  for (const std::string& message : bb::agentMessages(err)) {
    EXPECT_TRUE(message == "report serviceInstance properties error " + kUndecodable ||
                message == "send keep alive signal error " + kUndecodable ||
                message == "fetch dynamic configuration error " + kUndecodable)
        << message;
  }
}

// The answer to the segment stream's half-close that does not decode: "send closing error", and
// the pipeline still shuts the connection down.
TEST(Heartbeat, ClosingAnswerThatDoesNotDecode) {
  int fd = bb::occupyInvokePort();
  ASSERT_GE(fd, 0);
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  sink->setAnswer(kCollectMethod, collector::Answer::rawMessage(kGarbageAnswer));
  auto ext = bb::TracedExtension::start(
      sink->address(), {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "-1"},
                        {"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "0"}});
  ASSERT_TRUE(ext);
  ASSERT_TRUE(bb::waitForMessages(ext->process(), "send closing error ", 1))
      << ext->process().err();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bb::agentMessages(ext->process().err()),
            std::vector<std::string>{"send closing error " + kUndecodable});
  close(fd);
}

skywalking::v3::Commands discoveryCommand(const Pairs& args) {
  skywalking::v3::Commands commands;
  auto* command = commands.add_commands();
  command->set_command("ConfigurationDiscoveryCommand");
  for (const auto& [key, value] : args) {
    auto* arg = command->add_args();
    arg->set_key(key);
    arg->set_value(value);
  }
  return commands;
}

// The ids that fetch requests carried, each run of one id once: the ids applied, in order.
std::vector<std::string> appliedIds(TestCollector& sink) {
  std::vector<std::string> ids;
  for (const auto& request : sink.configurationRequests()) {
    if (ids.empty() || ids.back() != request.uuid()) ids.push_back(request.uuid());
  }
  return ids;
}

// Waits until the fetch requests show `ids` applied: the command under the last was handled.
bool waitForApplied(TestCollector& sink, const std::vector<std::string>& ids) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (appliedIds(sink) == ids) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ConfigurationDiscovery, CommandsSetAndRestoreTheSampleRate) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  sink->setCommands(
      kFetchConfigurationsMethod,
      discoveryCommand({{"SerialNumber", "s1"}, {"UUID", "uuid-1"}, {"agent.sample_rate", "0"}}));
  auto ext = bb::TracedExtension::start(sink->address(), kFastCycles);
  ASSERT_TRUE(ext);
  ASSERT_TRUE(waitForApplied(*sink, {"", "uuid-1"})) << ::testing::PrintToString(appliedIds(*sink));

  // New traces are no longer recorded; a caller's trace still is.
  bb::Sw8 sw8;
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("new-at-0")));
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("continued", sw8.headerLine())));
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 1));

  // Another id without the entry: back to the default rate, 1.
  sink->setCommands(kFetchConfigurationsMethod,
                    discoveryCommand({{"UUID", "uuid-2"}, {"SerialNumber", "s2"}}));
  ASSERT_TRUE(waitForApplied(*sink, {"", "uuid-1", "uuid-2"}));
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("new-at-1")));
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 2));

  // No id at all differs from uuid-2, so the command counts and the empty id is stored; sent
  // again, it equals the stored one and is ignored.
  sink->setCommands(kFetchConfigurationsMethod, discoveryCommand({{"agent.sample_rate", "0"}}));
  ASSERT_TRUE(waitForApplied(*sink, {"", "uuid-1", "uuid-2", ""}));
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("new-at-0-again")));
  bb::expectInvokeOk(ext->invoke(bb::notificationFrom("continued-again", sw8.headerLine())));
  ASSERT_TRUE(sink->waitForMessages(kCollectMethod, 3));
  std::this_thread::sleep_for(100ms);

  std::vector<std::string> urls;
  for (const auto& segment : sink->segments()) urls.push_back(bb::urlOf(segment));
  EXPECT_EQ(urls,
            (std::vector<std::string>{"continued/extension/invoke", "new-at-1/extension/invoke",
                                      "continued-again/extension/invoke"}));
  for (const auto& request : sink->configurationRequests())
    EXPECT_EQ(request.service(), "testservice");
  EXPECT_EQ(ext->process().err(), "");
}

// A folder of its own below the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bb-heartbeat-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// With the collector unreachable each cycle logs its failure; the process-status file does not
// depend on the collector.
TEST(Heartbeat, CollectorDownEveryCycleLogs) {
  int port;
  {
    auto probe = TestCollector::start();
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  TempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  auto ext = bb::TracedExtension::start(
      "127.0.0.1:" + std::to_string(port),
      fastCycles({{"SW_AGENT_PROCESS_STATUS_HOOK_ENABLE", "true"}, {"TMPDIR", tmp.path()}}));
  ASSERT_TRUE(ext);
  const std::string properties = "report serviceInstance properties error rpc error: code = ";
  const std::string fetch = "fetch dynamic configuration error rpc error: code = ";
  ASSERT_TRUE(bb::waitForMessages(ext->process(), properties, 3, 5s)) << ext->process().err();
  ASSERT_TRUE(bb::waitForMessages(ext->process(), fetch, 3, 5s)) << ext->process().err();
  for (const auto& message : bb::agentMessages(ext->process().err())) {
    EXPECT_TRUE(message.rfind(properties, 0) == 0 || message.rfind(fetch, 0) == 0 ||
                message.rfind("open stream error rpc error: code = ", 0) == 0)
        << message;
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/apache_skywalking/process/" +
                                      std::to_string(ext->pid()) + "/metadata.properties"));
}

// Serving cannot start (the port is taken), so the reporter is closed: the send pipeline ends the
// stream and shuts the connection down, and the heartbeat and discovery tasks end with it.
TEST(Heartbeat, TasksEndWhenTheConnectionIsShutDown) {
  int fd = bb::occupyInvokePort();
  ASSERT_GE(fd, 0);
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  auto ext = bb::TracedExtension::start(sink->address(), kFastCycles);
  ASSERT_TRUE(ext);
  ASSERT_TRUE(sink->waitForEndedCalls(kCollectMethod, 1, 5s));
  // Each task may be in one pause still; after that nothing more comes.
  std::this_thread::sleep_for(1500ms);
  size_t calls = sink->calls().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(sink->calls().size(), calls);
  EXPECT_TRUE(ext->process().running());
  close(fd);
}

// A base folder that cannot hold the folder: each cycle logs the failure with the folder's path
// and tries again.
TEST(Heartbeat, ProcessStatusFolderThatCannotBeMade) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  TempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string notAFolder = tmp.path() + "/file";
  std::ofstream(notAFolder) << "x";
  auto ext = bb::TracedExtension::start(
      sink->address(),
      fastCycles({{"SW_AGENT_PROCESS_STATUS_HOOK_ENABLE", "true"}, {"TMPDIR", notAFolder}}));
  ASSERT_TRUE(ext);
  const std::string failure = "process status file init failure: " + notAFolder +
                              "/apache_skywalking/process/" + std::to_string(ext->pid()) + ", ";
  ASSERT_TRUE(bb::waitForMessages(ext->process(), failure, 2, 5s)) << ext->process().err();
  for (const auto& message : bb::agentMessages(ext->process().err()))
    EXPECT_EQ(message.rfind(failure, 0), 0u) << message;
  // The collector is told all the same.
  EXPECT_GE(sink->calls(kKeepAliveMethod).size(), 1u);
}

TEST(Heartbeat, NegativePeriodSendsNothing) {
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  TempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  auto ext = bb::TracedExtension::start(
      sink->address(), {{"SW_AGENT_COLLECTOR_HEARTBEAT_PERIOD", "-1"},
                        {"SW_AGENT_COLLECTOR_GET_AGENT_DYNAMIC_CONFIG_INTERVAL", "1"},
                        {"SW_AGENT_PROCESS_STATUS_HOOK_ENABLE", "true"},
                        {"TMPDIR", tmp.path()}});
  ASSERT_TRUE(ext);
  // Discovery runs on; two of its cycles are as long as two heartbeat cycles would be.
  ASSERT_TRUE(sink->waitForCalls(kFetchConfigurationsMethod, 3, 5s));
  EXPECT_EQ(sink->calls(kReportPropertiesMethod).size(), 0u);
  EXPECT_EQ(sink->calls(kKeepAliveMethod).size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

std::map<std::string, std::string> readProperties(const std::string& path, std::string* raw) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  *raw = all.str();
  std::map<std::string, std::string> out;
  std::istringstream lines(*raw);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    out[line.substr(0, eq)] = eq == std::string::npos ? "<no =>" : line.substr(eq + 1);
  }
  return out;
}

// The "properties" line: the properties as a JSON object, members sorted, the last of a repeated
// key kept. The test's values hold nothing that JSON escapes.
std::string propertiesJson(const Pairs& properties) {
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : properties) members[key] = value;
  std::string json;
  for (const auto& [key, value] : members)
    json += (json.empty() ? "" : ",") + ("\"" + key + "\":\"" + value + "\"");
  return "{" + json + "}";
}

timespec modified(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mtim;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

struct FileCase {
  std::string name;
  std::string tmpdirSuffix;  // after the temporary folder's path
  bb::Env extra;
  std::string layer;   // in the file
  std::string labels;  // in the file
};

class ProcessStatusFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ProcessStatusFile, WrittenThenKeptFresh) {
  const FileCase& c = GetParam();
  auto sink = TestCollector::start();
  ASSERT_TRUE(sink);
  TempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  bb::Env env = fastCycles(c.extra);
  env["SW_AGENT_PROCESS_STATUS_HOOK_ENABLE"] = "true";
  env["TMPDIR"] = tmp.path() + c.tmpdirSuffix;
  auto ext = bb::TracedExtension::start(sink->address(), env);
  ASSERT_TRUE(ext);
  ASSERT_TRUE(sink->waitForCalls(kKeepAliveMethod, 1, 5s));

  const std::string folder =
      tmp.path() + "/apache_skywalking/process/" + std::to_string(ext->pid());
  const std::string file = folder + "/metadata.properties";
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"metadata.properties"});

  std::string raw;
  auto lines = readProperties(file, &raw);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 7);
  auto props = sink->instanceProperties();
  ASSERT_EQ(props.size(), 1u);
  Pairs sent = pairsOf(props[0].properties());
  ASSERT_GE(sent.size(), 3u);
  const std::string instance = props[0].serviceinstance();
  // The file's language word is a longer one than the property's.
  ASSERT_EQ(lines.count("language"), 1u);
  EXPECT_GT(lines["language"].size(), sent[2].second.size());
  lines.erase("language");
  EXPECT_EQ(lines, (std::map<std::string, std::string>{{"layer", c.layer},
                                                       {"service_name", "testservice"},
                                                       {"instance_name", instance},
                                                       {"process_name", instance},
                                                       {"properties", propertiesJson(sent)},
                                                       {"labels", c.labels}}));

  // Later cycles renew the file's times.
  timespec written = modified(file);
  ASSERT_TRUE(sink->waitForCalls(kKeepAliveMethod, 3, 5s));
  EXPECT_TRUE(later(modified(file), written));

  // Removed from outside, it is not made again; each cycle says so.
  ASSERT_EQ(unlink(file.c_str()), 0);
  const std::string failure = "keep the process metadata alive failure: ";
  ASSERT_TRUE(bb::waitForMessages(ext->process(), failure, 2, 5s)) << ext->process().err();
  EXPECT_FALSE(std::filesystem::exists(file));
  for (const auto& message : bb::agentMessages(ext->process().err())) {
    EXPECT_EQ(message.rfind(failure, 0), 0u) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, ProcessStatusFile,
                         ::testing::Values(FileCase{"Defaults", "", {}, "GENERAL", ""},
                                           FileCase{"TrailingSlashLabelsAndLayer",
                                                    "/",
                                                    {{"SW_AGENT_PROCESS_LABELS", "a,b"},
                                                     {"SW_AGENT_LAYER", "FAAS"}},
                                                    "FAAS",
                                                    "a,b"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
