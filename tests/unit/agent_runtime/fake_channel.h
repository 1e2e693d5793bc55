// A scripted collector connection: records every call and stream, and fails what the test says.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "agent/grpc/channel.h"

namespace agent::testing {

struct RecordedCall {
  std::string method;
  std::string request;
  grpc::Metadata metadata;
};

class FakeChannel : public grpc::Channel {
 public:
  struct StreamRecord {
    grpc::Metadata metadata;
    std::vector<std::string> messages;
    bool halfClosed = false;
  };

  // Scripts: how many opens fail first; which write (0-based, over all streams) fails; how many
  // unary calls of a method fail first.
  int failOpens = 0;
  // Compared with the value of writes before it goes up, so -1 matches no write. With 1, the
  // second write over all streams fails; the one after it has number 2 and succeeds.
  int failWriteAt = -1;
  std::map<std::string, int> failCalls;
  grpc::Status closeStatus;  // what closeAndReceive answers

  void connect() override {
    std::lock_guard<std::mutex> g(mu);
    ++connects;
  }

  grpc::ConnectivityState state() override {
    std::lock_guard<std::mutex> g(mu);
    return shutdown ? grpc::ConnectivityState::kShutdown : grpc::ConnectivityState::kReady;
  }

  // The call is recorded before the script is looked up, so a scripted failure also shows in
  // calls. With failCalls[m] = 2, two calls are refused and the third gets its answer, or an empty
  // string when answers has none for that method.
  grpc::Status unaryCall(std::string_view method, std::string_view request,
                         const grpc::Metadata& md, std::string* response) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back({std::string(method), std::string(request), md});
    cv.notify_all();
    auto it = failCalls.find(std::string(method));
    if (it != failCalls.end() && it->second > 0) {
      --it->second;
      return {grpc::StatusCode::kUnavailable, "scripted failure"};
    }
    if (response)
      *response = answers.count(std::string(method)) ? answers[std::string(method)] : "";
    return {};
  }

  grpc::Status openClientStream(std::string_view method, const grpc::Metadata& md,
                                std::unique_ptr<grpc::ClientStream>* out) override;

  base::Status close() override {
    std::lock_guard<std::mutex> g(mu);
    shutdown = true;
    ++closes;
    cv.notify_all();
    return {};
  }

  // pred runs with mu held, so it reads the fields directly and must not lock mu itself. It is
  // checked again when the fake notifies; connect() does not, so a change of connects alone wakes
  // no waiter.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, timeout, [&] { return pred(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<RecordedCall> calls;
  std::map<std::string, std::string> answers;
  std::deque<StreamRecord> streams;
  int connects = 0;
  int opens = 0;
  int writes = 0;
  int closes = 0;
  bool shutdown = false;
};

class FakeStream : public grpc::ClientStream {
 public:
  FakeStream(FakeChannel& channel, size_t index) : channel_(channel), index_(index) {}
  grpc::Status write(std::string message) override {
    std::lock_guard<std::mutex> g(channel_.mu);
    // The count and the wake-up come before the failure check, so writes includes failed writes. A
    // waiter still cannot look before the message is stored, because mu stays held until the
    // return.
    int n = channel_.writes++;
    channel_.cv.notify_all();
    if (n == channel_.failWriteAt)
      return {grpc::StatusCode::kUnavailable, "scripted write failure"};
    channel_.streams[index_].messages.push_back(std::move(message));
    return {};
  }
  grpc::Status closeAndReceive(std::string* response, bool* received) override {
    std::lock_guard<std::mutex> g(channel_.mu);
    channel_.streams[index_].halfClosed = true;
    channel_.cv.notify_all();
    *received = false;
    return channel_.closeStatus;
  }

 private:
  // A plain reference, so the channel must outlive the streams it hands out.
  FakeChannel& channel_;
  size_t index_;
};

inline grpc::Status FakeChannel::openClientStream(std::string_view, const grpc::Metadata& md,
                                                  std::unique_ptr<grpc::ClientStream>* out) {
  std::lock_guard<std::mutex> g(mu);
  ++opens;
  cv.notify_all();
  // opens has already gone up here, while streams gains an entry on success alone: with failOpens
  // = 2, the third attempt leaves opens at 3 and streams at size 1.
  if (failOpens > 0) {
    --failOpens;
    return {grpc::StatusCode::kUnavailable, "scripted open failure"};
  }
  streams.push_back({md, {}, false});
  *out = std::make_unique<FakeStream>(*this, streams.size() - 1);
  return {};
}

}  // namespace agent::testing
