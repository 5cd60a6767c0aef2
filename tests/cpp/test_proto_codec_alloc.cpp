// Counts heap allocations around decode and encode: the EEG data path must allocate only the
// sample byte strings it owns.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "proto/schema/codec.hpp"

namespace {
// Global tally that each operator new below raises by one. Tests read it before and after a call
// and use the difference, so earlier allocations by the process do not matter.
std::atomic<long> ALLOCATIONS{0};
}

// Replaces the allocator for the whole test binary. The library's default operator new[] forwards
// here, so arrays count too. A zero request becomes one byte because malloc(0) may return null,
// which would be thrown as bad_alloc.
void* operator new(std::size_t n) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zp = ze_zidev_ivo::proto;
using namespace ze_zidev_ivo::eeg_cap_proto;

TEST(SchemaAllocations, EegDataDecodeOwnsOnlyItsSamples) {
    MainApp message;
    message.msg_id = 77;
    message.eeg.emplace();
    auto& data = message.eeg->data.emplace();
    std::optional<EegSample>* samples[] = {&data.sample_1, &data.sample_2, &data.sample_3,
                                           &data.sample_4};
    for (std::uint32_t i = 0; i < 4; ++i) {
        samples[i]->emplace(EegSample{1000 + i, zp::Bytes(108, static_cast<std::uint8_t>(i))});
    }
    data.freq = 1;
    data.gain = 7;
    const auto bytes = zp::encode_to_vec(message);

    // Only the decode call stands between the two readings, since the assertions may allocate
    // themselves.
    const long before = ALLOCATIONS.load();
    auto decoded = zp::decode<MainApp>(bytes);
    const long during = ALLOCATIONS.load() - before;
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), message);
    // One allocation for each of the four 108-byte sample payloads.
    EXPECT_EQ(during, 4);

    // Encoding into a buffer with room allocates nothing.
    std::vector<std::uint8_t> out;
    // Reserved ahead of the second reading, so this allocation is not counted.
    out.reserve(1024);
    const long before_encode = ALLOCATIONS.load();
    zp::encode(message, out);
    EXPECT_EQ(ALLOCATIONS.load() - before_encode, 0);
    EXPECT_EQ(out, bytes);
}
