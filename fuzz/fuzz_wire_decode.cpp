// Wire decoder fuzzer: any byte string decodes or fails cleanly for every message type, and
// whatever decodes is stable: decode(encode(decode(x))) encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "proto/schema/codec.hpp"
#include "proto/schema/json.hpp"
#include "proto/schema/log_text.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;

namespace {

// Failure descriptions are compared with these by prefix, so an entry may be followed by varying
// detail. A decoder error with a new wording must be added here, or the fuzzer aborts on it.
constexpr std::string_view DESCRIPTIONS[] = {
    "invalid varint",
    "invalid key value: ",
    "invalid wire type value: ",
    "invalid tag value: 0",
    "invalid wire type: ",
    "buffer underflow",
    "delimited length exceeded",
    "unexpected end group tag",
    "recursion limit reached",
    "invalid string value: data is not UTF-8 encoded",
};

// Calls abort directly instead of assert, so the checks still run when NDEBUG is defined.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <zp::Message T>
void run(std::span<const std::uint8_t> input) {
    auto first = zp::decode<T>(input);
    if (!first.ok()) {
        const auto& failure = first.error();
        bool known = false;
        for (std::string_view d : DESCRIPTIONS) {
            known = known || failure.description.starts_with(d);
        }
        check(known);
        check(failure.path.size() <= 101);
        (void)zp::log_text(failure);
        // A clean rejection ends the run, since the round trip below needs a decoded value.
        return;
    }
    const auto bytes = zp::encode_to_vec(first.value());
    check(bytes.size() == zp::encoded_len(first.value()));
    auto second = zp::decode<T>(bytes);
    check(second.ok());
    // Compared with the first encoding, not with the input: the wire format allows several
    // encodings of one message, for example with its fields in another order.
    check(zp::encode_to_vec(second.value()) == bytes);

    // The texts are discarded; the calls only exercise both writers on whatever was decoded.
    std::string json = zp::json_buffer();
    (void)zp::write_json(json, first.value());
    (void)zp::log_text(first.value());
}

using Runner = void (*)(std::span<const std::uint8_t>);

constexpr Runner RUNNERS[] = {
#define ZE_RUNNER(T) &run<ecp::T>,
    ZE_EEG_CAP_PROTO_MESSAGES(ZE_RUNNER)
#undef ZE_RUNNER
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a selector byte there is nothing to run, and size - 1 below would wrap around.
    if (size == 0) {
        return 0;
    }
    // The first byte picks the message type; the four top-level types get most of the inputs.
    constexpr std::size_t COUNT = sizeof RUNNERS / sizeof RUNNERS[0];
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    // Half of the selector values land here; 0x05, for example, gives 5 % 4 = 1 and runs MainApp.
    if (selector < 0x80) {
        static constexpr Runner TOP_LEVEL[] = {&run<ecp::AppMain>, &run<ecp::MainApp>,
                                               &run<ecp::AppBle>, &run<ecp::BleApp>};
        TOP_LEVEL[selector % 4](payload);
    } else {
        // The 128 selectors from 0x80 up reach every table entry as long as COUNT is at most 128.
        RUNNERS[selector % COUNT](payload);
    }
    return 0;
}
