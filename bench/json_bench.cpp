// The notification decoder on a typical notification and on a large body of ignored keys,
// beside nlohmann-json reading the same bytes (a full parse, and its validation-only accept).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/decode.h"

namespace {

// Compares four ways of reading JSON on two bodies and reports bytes per second. Each registered
// benchmark only pairs a body with one of four shared loops, so both bodies go through the same
// code. The decoder fills two strings, the two checkers give a mere verdict, and the nlohmann
// parse builds a whole value. The large body is made on first use, before the timed loop starts.
const std::string kTypical =
    R"({"traceId":"4bf92f3577b34da6a3ce929d0e0e4736",)"
    R"("invokedFunctionUrn":"urn:tarnweave:fn:eu-1:4711:function:resize"})";

// About 1 MiB: a top-level object of keys that name no field, holding strings with escapes,
// nested objects and arrays, literals and numbers; the two fields come last.
std::string ignoredKeysBody() {
  std::string body = "{";
  // Stops adding at 1048576 - 200 = 1048376 bytes. An entry takes under 100 bytes and the tail
  // about 40, so the result stays below 1 MiB.
  for (int i = 0; body.size() < (1u << 20) - 200; ++i) {
    body += "\"key" + std::to_string(i) + "\":";
    // The kinds take turns: key0 is a string, key1 an object, key2 an array, key3 a number, key4 a
    // string again.
    switch (i % 4) {
      case 0:
        body += R"("a longer string value with \"escapes\" and \u00e9 in it",)";
        break;
      case 1:
        // The inner "traceId" must not be taken for the top-level field, and the brackets inside
        // the string must not count as nesting.
        body += R"({"nested":[1,2.5,-3e2,{"traceId":"no"}],"s":"]}"},)";
        break;
      case 2:
        body += R"([true,false,null,"x"],)";
        break;
      default:
        body += "123456789,";
        break;
    }
  }
  // Every entry above ends in a comma, so the tail can follow directly and close the object.
  body += R"("invokedFunctionUrn":"u","traceId":"t"})";
  return body;
}

const std::string& ignoredKeys() {
  static const std::string body = ignoredKeysBody();
  return body;
}

void decodeBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // Fresh strings each time, so no iteration profits from capacity left by the one before; the
    // field table points at them and is rebuilt too.
    std::string traceId, urn;
    const json::TextField fields[] = {{"traceId", &traceId}, {"invokedFunctionUrn", &urn}};
    base::Status status = json::decodeRecord(body, "ExtensionRequest", fields);
    // A body that fails to decode marks the benchmark as failed, so no speed is reported for it.
    if (!status.ok()) state.SkipWithError(status.error().text.c_str());
    benchmark::DoNotOptimize(traceId.data());
    benchmark::DoNotOptimize(urn.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void checkBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    base::Status status = json::checkSyntax(body);
    benchmark::DoNotOptimize(status.ok());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void nlohmannParse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // The value is destroyed within the iteration, so the figure includes freeing the tree.
    nlohmann::json value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void nlohmannAccept(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // accept returns false on bad input where parse would throw.
    bool valid = nlohmann::json::accept(body);
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_Typical_Decode(benchmark::State& s) {
  decodeBody(s, kTypical);
}
void BM_Typical_CheckSyntax(benchmark::State& s) {
  checkBody(s, kTypical);
}
void BM_Typical_NlohmannParse(benchmark::State& s) {
  nlohmannParse(s, kTypical);
}
void BM_Typical_NlohmannAccept(benchmark::State& s) {
  nlohmannAccept(s, kTypical);
}
void BM_IgnoredKeys1MiB_Decode(benchmark::State& s) {
  decodeBody(s, ignoredKeys());
}
void BM_IgnoredKeys1MiB_CheckSyntax(benchmark::State& s) {
  checkBody(s, ignoredKeys());
}
void BM_IgnoredKeys1MiB_NlohmannParse(benchmark::State& s) {
  nlohmannParse(s, ignoredKeys());
}
void BM_IgnoredKeys1MiB_NlohmannAccept(benchmark::State& s) {
  nlohmannAccept(s, ignoredKeys());
}

BENCHMARK(BM_Typical_Decode);
BENCHMARK(BM_Typical_CheckSyntax);
BENCHMARK(BM_Typical_NlohmannParse);
BENCHMARK(BM_Typical_NlohmannAccept);
BENCHMARK(BM_IgnoredKeys1MiB_Decode);
BENCHMARK(BM_IgnoredKeys1MiB_CheckSyntax);
BENCHMARK(BM_IgnoredKeys1MiB_NlohmannParse);
BENCHMARK(BM_IgnoredKeys1MiB_NlohmannAccept);

}  // namespace

BENCHMARK_MAIN();
