/*
 * Runs an in-process gRPC server on loopback that records calls, answers them as a test has
 * scripted, and lets the test wait for what arrived. Service makes one CallReactor for each call,
 * and the reactor feeds messages into the shared State and takes its answer from there. Test
 * threads read and script the same State through TestCollector, under one mutex, and the condition
 * variable wakes waiters when a record changes. Messages are stored as raw bytes and decoded when
 * a test asks for them or a printer is set.
 */
#include "test_collector.h"

#include <atomic>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <thread>

namespace collector {

// Gives the first match, or an empty string when the name is absent. The comparison is exact, and
// gRPC metadata keys are lower case, so name must be too.
std::string CallRecord::value(const std::string& name) const {
  for (const auto& [key, val] : metadata) {
    if (key == name) return val;
  }
  return "";
}

// Held by shared_ptr in the collector, the service and each reactor, so a late callback still
// finds it alive.
struct TestCollector::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CallRecord> calls;
  // Runs parallel to calls: entry i tells whether call i is over. begin() grows both under one
  // lock, and no entry is removed, so an index stays valid for the life of the State.
  std::vector<bool> ended;
  std::map<std::string, Answer> answers;
  std::map<std::string, skywalking::v3::Commands> commands;
  std::function<void(const std::string&)> printer;
  bool keepMessages = true;
  std::atomic<uint64_t> segmentsReceived{0};

  size_t begin(CallRecord record) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(record));
    ended.push_back(false);
    cv.notify_all();
    return calls.size() - 1;
  }
  // Returns how many messages the call has stored, this one included, or 0 when messages are not
  // kept.
  size_t addMessage(size_t index, std::string bytes) {
    std::function<void(const std::string&)> print;
    std::string method;
    size_t count;
    {
      std::lock_guard lock(mu);
      method = calls[index].method;
      // Counted before the keepMessages check, so the total also grows while nothing is stored. It
      // counts messages as received, whether or not they decode.
      if (method == kCollectMethod) segmentsReceived.fetch_add(1, std::memory_order_relaxed);
      // Leaves without storing or waking a waiter, so waitForMessages() does not see messages that
      // arrive in this mode.
      if (!keepMessages) return 0;
      calls[index].messages.push_back(bytes);
      count = calls[index].messages.size();
      print = printer;
      cv.notify_all();
    }
    // Runs on a copy of the printer after the lock is released, so slow output does not hold up
    // other calls and the printer may itself use the collector. A waiter can therefore see a
    // message before its line is printed.
    if (print) print(describeMessage(method, bytes));
    return count;
  }
  void mark(size_t index, bool end) {
    std::lock_guard lock(mu);
    if (end) {
      ended[index] = true;
    } else {
      calls[index].halfClosed = true;
    }
    cv.notify_all();
  }
  Answer answerFor(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = answers.find(method);
    // A method without a script gets a default-constructed Answer.
    return it == answers.end() ? Answer{} : it->second;
  }
  std::string commandsFor(const std::string& method) {
    std::lock_guard lock(mu);
    auto it = commands.find(method);
    return it == commands.end() ? std::string() : it->second.SerializeAsString();
  }
};

namespace {

bool known(const std::string& method) {
  return method == kCollectMethod || method == kReportPropertiesMethod ||
         method == kKeepAliveMethod || method == kFetchConfigurationsMethod;
}

// Every method as a generic stream: read the client's messages, then end as scripted.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(std::shared_ptr<TestCollector::State> state, grpc::GenericCallbackServerContext* ctx)
      : state_(std::move(state)), method_(ctx->method()) {
    // Refused before begin(), so such a call leaves no record; tracked_ stays false and OnDone()
    // then marks nothing.
    if (!known(method_)) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method_));
      return;
    }
    CallRecord record;
    record.method = method_;
    for (const auto& [key, value] : ctx->client_metadata())
      record.metadata.emplace_back(std::string(key.data(), key.size()),
                                   std::string(value.data(), value.size()));
    // The record must exist before the first read starts, since OnReadDone() uses index_ and may
    // run on another thread at once.
    index_ = state_->begin(std::move(record));
    tracked_ = true;
    StartRead(&request_);
  }

  // Handles one message and then either ends the call or starts the next read, so one read is
  // outstanding at a time. The script is looked up on each pass, so setAnswer() also affects a
  // call that is already open.
  void OnReadDone(bool ok) override {
    Answer answer = state_->answerFor(method_);
    // No further message will come: the client has finished sending, or the call has broken off.
    if (!ok) {
      state_->mark(index_, false);
      end(answer);
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string bytes;
    // The payload may be spread over several slices, which are joined here into one serialized
    // message.
    if (request_.Dump(&slices).ok()) {
      for (const auto& slice : slices)
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    size_t count = state_->addMessage(index_, std::move(bytes));
    // With afterMessages at 2, the first message gives count 1 and another read, and the second
    // ends the call while the client may still be sending. Without it the call runs until the
    // client stops.
    if (answer.afterMessages && count >= *answer.afterMessages) {
      end(answer);
      return;
    }
    StartRead(&request_);
  }

  void OnWriteDone(bool) override {}

  // gRPC calls this last, once no other callback will follow, so the reactor can delete itself
  // here. The call counts as ended from this point, not from when its answer was started.
  void OnDone() override {
    if (tracked_) state_->mark(index_, true);
    delete this;
  }

 private:
  void end(const Answer& answer) {
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    switch (answer.kind) {
      case Answer::Kind::kCommands:
        answerWith(state_->commandsFor(method_));
        return;
      case Answer::Kind::kRawMessage:
        answerWith(answer.message);
        return;
      case Answer::Kind::kEmptyEnd:
        Finish(grpc::Status::OK);
        return;
      case Answer::Kind::kError:
        // The scripted number is passed on as the gRPC status code, with message as the error
        // text.
        Finish(grpc::Status(static_cast<grpc::StatusCode>(answer.code), answer.message));
        return;
    }
  }

  // One answer message, then the end of the call with OK.
  void answerWith(const std::string& bytes) {
    grpc::Slice slice(bytes);
    // Kept in a member because the write goes on after this function returns, and the buffer must
    // live until it is done.
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  std::shared_ptr<TestCollector::State> state_;
  std::string method_;
  size_t index_ = 0;
  bool tracked_ = false;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class Service : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<TestCollector::State> state) : state_(std::move(state)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The reactor owns itself and is freed in its OnDone().
    return new CallReactor(state_, ctx);
  }

 private:
  std::shared_ptr<TestCollector::State> state_;
};

// Decodes the stored messages in call order, then in arrival order within a call. Undecodable ones
// are dropped, so the result can be shorter than the count waitForMessages() saw.
template <typename Message>
std::vector<Message> parsed(std::vector<CallRecord> calls) {
  std::vector<Message> out;
  for (const auto& call : calls) {
    for (const auto& bytes : call.messages) {
      Message message;
      if (message.ParseFromString(bytes)) out.push_back(std::move(message));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<TestCollector> TestCollector::start(int port) {
  std::unique_ptr<TestCollector> collector(new TestCollector());
  collector->state_ = std::make_shared<State>();
  // The service must outlive the server; it lives as long as the process (tests are short).
  static std::mutex servicesMu;
  // Services are added and not removed, and the lock allows collectors to be started from several
  // threads.
  static std::vector<std::unique_ptr<Service>> services;
  auto service = std::make_unique<Service>(collector->state_);
  grpc::ServerBuilder builder;
  // With port 0 the system picks a free port; BuildAndStart() writes the bound port to port_,
  // which stays 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &collector->port_);
  builder.RegisterCallbackGenericService(service.get());
  collector->server_ = builder.BuildAndStart();
  {
    std::lock_guard lock(servicesMu);
    services.push_back(std::move(service));
  }
  if (!collector->server_ || collector->port_ == 0) return nullptr;
  return collector;
}

TestCollector::~TestCollector() {
  stop();
}

void TestCollector::stop() {
  if (server_) {
    // Calls still open after one second are cancelled, so a client that keeps a stream open cannot
    // block the stop. Wait() then returns once the server has shut down.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
  }
}

std::vector<CallRecord> TestCollector::calls(const std::string& method) {
  std::lock_guard lock(state_->mu);
  std::vector<CallRecord> out;
  for (const auto& call : state_->calls) {
    // An empty method name selects the calls of all methods. The records are copies, so a test can
    // inspect them while the server goes on.
    if (method.empty() || call.method == method) out.push_back(call);
  }
  return out;
}

void TestCollector::setKeepMessages(bool keep) {
  std::lock_guard lock(state_->mu);
  state_->keepMessages = keep;
}

uint64_t TestCollector::segmentsReceived() const {
  // Reads the atomic without the lock, so frequent polling does not slow the callbacks.
  return state_->segmentsReceived.load(std::memory_order_relaxed);
}

std::vector<skywalking::v3::SegmentObject> TestCollector::segments() {
  return parsed<skywalking::v3::SegmentObject>(calls(kCollectMethod));
}
std::vector<skywalking::v3::InstanceProperties> TestCollector::instanceProperties() {
  return parsed<skywalking::v3::InstanceProperties>(calls(kReportPropertiesMethod));
}
std::vector<skywalking::v3::InstancePingPkg> TestCollector::keepAlives() {
  return parsed<skywalking::v3::InstancePingPkg>(calls(kKeepAliveMethod));
}
std::vector<skywalking::v3::ConfigurationSyncRequest> TestCollector::configurationRequests() {
  return parsed<skywalking::v3::ConfigurationSyncRequest>(calls(kFetchConfigurationsMethod));
}

// The predicate runs with the mutex held, at the start and after each wake-up. It must read state_
// directly: calling calls() from it would lock the same mutex again. Returns the predicate's last
// result, so false means the timeout passed first.
template <typename Predicate>
bool TestCollector::waitUntil(std::chrono::milliseconds timeout, Predicate counted) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return counted(); });
}

bool TestCollector::waitForMessages(const std::string& method, size_t count,
                                    std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] {
    size_t n = 0;
    // Sums over all calls of the method, so two streams with 3 and 2 messages satisfy a count of
    // 5.
    for (const auto& call : state_->calls) n += call.method == method ? call.messages.size() : 0;
    return n >= count;
  });
}

bool TestCollector::waitForCalls(const std::string& method, size_t count,
                                 std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] {
    size_t n = 0;
    // A call counts as soon as it has begun, even before its first message.
    for (const auto& call : state_->calls) n += call.method == method;
    return n >= count;
  });
}

bool TestCollector::waitForEndedCalls(const std::string& method, size_t count,
                                      std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] {
    size_t n = 0;
    for (size_t i = 0; i < state_->calls.size(); ++i)
      n += state_->calls[i].method == method && state_->ended[i];
    return n >= count;
  });
}

void TestCollector::setAnswer(const std::string& method, Answer answer) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier script for the method; calls that have already begun their answer keep the
  // old one.
  state_->answers[method] = std::move(answer);
}

void TestCollector::setCommands(const std::string& method, skywalking::v3::Commands commands) {
  std::lock_guard lock(state_->mu);
  state_->commands[method] = std::move(commands);
}

void TestCollector::setPrinter(std::function<void(const std::string&)> printer) {
  std::lock_guard lock(state_->mu);
  state_->printer = std::move(printer);
}

namespace {

// Joins the pairs in message order, as in {a=1,b=2}, or {} when there are none. Keys and values
// are not escaped.
std::string pairs(
    const google::protobuf::RepeatedPtrField<skywalking::v3::KeyStringValuePair>& kv) {
  std::string out;
  for (const auto& pair : kv) {
    if (!out.empty()) out += ",";
    out += pair.key() + "=" + pair.value();
  }
  return "{" + out + "}";
}

}  // namespace

// Picks the message type by method, since the bytes do not name their own type. A failed parse
// still gives a line, so a broken message shows in the output.
std::string describeMessage(const std::string& method, const std::string& bytes) {
  if (method == kCollectMethod) {
    skywalking::v3::SegmentObject segment;
    if (!segment.ParseFromString(bytes)) return "collect: undecodable SegmentObject";
    std::string line = "collect: segment traceId=" + segment.traceid() +
                       " traceSegmentId=" + segment.tracesegmentid() +
                       " service=" + segment.service() +
                       " serviceInstance=" + segment.serviceinstance() +
                       " spans=" + std::to_string(segment.spans_size());
    for (const auto& span : segment.spans()) {
      line += " [spanId=" + std::to_string(span.spanid()) +
              " operationName=" + span.operationname() +
              " isError=" + (span.iserror() ? "true" : "false") +
              " refs=" + std::to_string(span.refs_size()) + " tags=" + pairs(span.tags()) + "]";
    }
    return line;
  }
  if (method == kReportPropertiesMethod) {
    skywalking::v3::InstanceProperties properties;
    if (!properties.ParseFromString(bytes)) return "reportInstanceProperties: undecodable";
    return "reportInstanceProperties: service=" + properties.service() +
           " serviceInstance=" + properties.serviceinstance() + " layer=" + properties.layer() +
           " properties=" + pairs(properties.properties());
  }
  if (method == kKeepAliveMethod) {
    skywalking::v3::InstancePingPkg ping;
    if (!ping.ParseFromString(bytes)) return "keepAlive: undecodable";
    return "keepAlive: service=" + ping.service() + " serviceInstance=" + ping.serviceinstance() +
           " layer=" + ping.layer();
  }
  if (method == kFetchConfigurationsMethod) {
    skywalking::v3::ConfigurationSyncRequest request;
    if (!request.ParseFromString(bytes)) return "fetchConfigurations: undecodable";
    return "fetchConfigurations: service=" + request.service() + " uuid=" + request.uuid();
  }
  // Methods without a decoder above are described by size alone.
  return method + ": " + std::to_string(bytes.size()) + " bytes";
}

}  // namespace collector
