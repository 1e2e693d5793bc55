#include "agent/identifier.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/interfaces.h"

namespace agent {
namespace detail {
namespace {

// 100-ns intervals from the start of the Gregorian calendar (1582-10-15) to 1970-01-01.
constexpr uint64_t kGregorianToUnix = 122192928000000000ULL;
constexpr uint16_t kClockSequenceMask = 0x3fff;
constexpr uint16_t kVariantRfc4122 = 0x8000;
constexpr uint16_t kVersionTimeBased = 0x1000;
constexpr size_t kIdentifierDigits = 32;
constexpr int kSequenceBits = 14;
constexpr int kStateTimeBits = 64 - kSequenceBits;
constexpr uint64_t kStateTimeMask = (uint64_t{1} << kStateTimeBits) - 1;

// Whether `time` is later than `lastLow`, the low bits of the time made last: their difference,
// modulo 2^50, is positive and less than half the range.
bool isLater(uint64_t time, uint64_t lastLow) {
  uint64_t ahead = (time - lastLow) & kStateTimeMask;
  return ahead != 0 && ahead < (uint64_t{1} << (kStateTimeBits - 1));
}

uint64_t packState(uint64_t time, uint16_t sequence) {
  return (time & kStateTimeMask) << kSequenceBits | sequence;
}

base::Status readSystemRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error{std::string("cannot read the random source: ") + std::strerror(errno)};
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

std::optional<std::vector<std::vector<uint8_t>>> readHardwareAddresses() {
  return net::interfacesAtStart().hardwareAddresses;
}

uint64_t systemNow() {
  auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count();
  return static_cast<uint64_t>(ns / 100) + kGregorianToUnix;
}

void writeHex(char*& out, uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) *out++ = kDigits[(value >> (4 * i)) & 0xf];
}

}  // namespace

IdentifierSources systemSources() {
  return {readSystemRandom, readHardwareAddresses, systemNow};
}

std::optional<Node> nodeFrom(const std::vector<std::vector<uint8_t>>& addresses) {
  for (const auto& address : addresses) {
    if (address.size() < 6) continue;
    if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
    Node node;
    std::copy_n(address.begin(), node.size(), node.begin());
    return node;
  }
  return std::nullopt;
}

IdentifierGenerator::IdentifierGenerator(IdentifierSources sources)
    : sources_(std::move(sources)) {}

base::Status IdentifierGenerator::initialise() {
  std::array<uint8_t, 2> seed;
  if (auto s = sources_.random(seed); !s) return s;
  Node node;
  std::optional<std::vector<std::vector<uint8_t>>> addresses = sources_.hardwareAddresses();
  std::optional<Node> fromInterface = addresses ? nodeFrom(*addresses) : std::nullopt;
  if (fromInterface) {
    node = *fromInterface;
  } else if (auto s = sources_.random(node); !s) {
    return s;
  }
  node_ = node;
  // No identifier was made before: the first one keeps the sequence, as a time just before now
  // stands for the last.
  uint16_t sequence = static_cast<uint16_t>((seed[0] << 8) | seed[1]) & kClockSequenceMask;
  state_.store(packState(sources_.now() - 1, sequence), std::memory_order_relaxed);
  initialised_.store(true, std::memory_order_release);
  return {};
}

base::Result<std::string> IdentifierGenerator::next() {
  if (!initialised_.load(std::memory_order_acquire)) {
    std::lock_guard lock(initMutex_);
    if (!initialised_.load(std::memory_order_relaxed)) {
      if (auto s = initialise(); !s) return std::move(s).error();
    }
  }
  // The clock is read after the state is, so a swap that succeeds saw no identifier made in
  // between: in the order of the swaps the times are those of the clock, as under a lock.
  uint64_t state = state_.load(std::memory_order_acquire);
  uint64_t time;
  uint16_t sequence;
  for (;;) {
    time = sources_.now();
    sequence = static_cast<uint16_t>(state & kClockSequenceMask);
    if (!isLater(time, state >> kSequenceBits)) sequence = (sequence + 1) & kClockSequenceMask;
    if (state_.compare_exchange_weak(state, packState(time, sequence), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      break;
  }
  std::string text(kIdentifierDigits, '\0');
  char* out = text.data();
  writeHex(out, time & 0xffffffff, 8);                            // time_low
  writeHex(out, (time >> 32) & 0xffff, 4);                        // time_mid
  writeHex(out, ((time >> 48) & 0x0fff) | kVersionTimeBased, 4);  // time_hi and version
  writeHex(out, sequence | kVariantRfc4122, 4);                   // variant, clock seq
  for (uint8_t b : node_) writeHex(out, b, 2);                    // node
  return text;
}

}  // namespace detail

base::Result<std::string> newIdentifier() {
  static detail::IdentifierGenerator generator(detail::systemSources());
  return generator.next();
}

}  // namespace agent
