// Identifiers of traces and segments: RFC 4122 version 1 (time-based) UUIDs written as 32
// lowercase hexadecimal digits, the usual 8-4-4-4-12 form without its hyphens.
//
// The clock sequence and the node are one for the process, chosen at first use: the clock
// sequence from the system's random source, the node from the first network interface whose
// hardware address has at least 6 bytes (else from the random source). The clock sequence steps
// on whenever the clock shows no later time than for the identifier made last, so identifiers
// made in the same 100-ns interval still differ. Safe to call from many threads at once, and
// without a lock after the first use: one compare-and-swap orders the identifiers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent {

// Fails only when the random source cannot be read at first use; a later call tries again.
base::Result<std::string> newIdentifier();

namespace detail {

using Node = std::array<uint8_t, 6>;

// What a generator reads from the system; tests put their own in.
struct IdentifierSources {
  // Fills every byte, or fails.
  std::function<base::Status(std::span<uint8_t>)> random;
  // The hardware address of each network interface, in the system's order (an interface
  // without one gives an empty address); nothing when the list cannot be read.
  std::function<std::optional<std::vector<std::vector<uint8_t>>>()> hardwareAddresses;
  // The time in 100-ns intervals since 1582-10-15 00:00 UTC.
  std::function<uint64_t()> now;
};

IdentifierSources systemSources();

// The first address of at least 6 bytes, cut to 6. An all-zero address (the loopback
// interface's) is no hardware address, so it does not count.
std::optional<Node> nodeFrom(const std::vector<std::vector<uint8_t>>& addresses);

class IdentifierGenerator {
 public:
  explicit IdentifierGenerator(IdentifierSources sources);
  base::Result<std::string> next();

 private:
  base::Status initialise();

  IdentifierSources sources_;
  std::mutex initMutex_;  // the first use alone
  std::atomic<bool> initialised_{false};
  Node node_{};  // written once, before `initialised_` is set
  // The clock sequence (low 14 bits) and the low 50 bits of the time of the identifier made last,
  // in one word, so that one compare-and-swap decides both. Times are compared on those 50 bits
  // as serial numbers, so two times count as in order while they lie less than 2^49 intervals
  // (about 1.8 years) apart.
  std::atomic<uint64_t> state_{0};
};

}  // namespace detail
}  // namespace agent
