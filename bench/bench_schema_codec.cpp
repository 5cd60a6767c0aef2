// Wire codec against Google's C++ protobuf, both from proto/eeg_cap_proto.proto: decoding a
// MainApp with four 108-byte EEG samples, encoding an AppMain request. Prints ns per message
// and the ratio ours/theirs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "eeg_cap_proto.pb.h"
#include "proto/schema/codec.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace ours = ze_zidev_ivo::eeg_cap_proto;
namespace theirs = ::eeg_cap_proto;

namespace {

// Keeps results alive so the compiler cannot drop the work.
volatile std::size_t SINK = 0;

// Finds a batch size long enough for the clock, then times seven batches of that size and returns
// the fastest as nanoseconds per call. The sizing runs also warm up caches and the allocator, and
// their times are discarded.
template <typename F>
double ns_per_op(F&& op) {
    constexpr int ROUNDS = 7;
    std::size_t iterations = 1000;
    // Grow the batch until one round takes at least 50 ms.
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < iterations; ++i) {
            op();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= std::chrono::milliseconds(50)) {
            break;
        }
        // An operation of 100 ns takes 0.1 ms for 1000 calls; nine doublings give 512,000 calls
        // and 51.2 ms, which ends the loop.
        iterations *= 2;
    }
    // Larger than any real time, so the first round always replaces it.
    double best = 1e300;
    for (int r = 0; r < ROUNDS; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < iterations; ++i) {
            op();
        }
        const std::chrono::duration<double, std::nano> elapsed =
            std::chrono::steady_clock::now() - start;
        // The minimum is kept because interruptions by other work can only make a round longer.
        best = std::min(best, elapsed.count() / static_cast<double>(iterations));
    }
    return best;
}

// The ratio is our time divided by theirs, so a value below 1 means that our codec is faster.
void report(const char* what, double ours_ns, double theirs_ns, const char* theirs_what) {
    std::printf("%-46s ours %8.1f ns/msg   %-28s %8.1f ns/msg   ratio %.2f\n", what, ours_ns,
                theirs_what, theirs_ns, ours_ns / theirs_ns);
}

ours::MainApp eeg_message() {
    ours::MainApp m;
    m.msg_id = 123456;
    auto& data = m.eeg.emplace().data.emplace();
    // Pointers to the four separate optional fields let one loop fill them.
    std::optional<ours::EegSample>* samples[] = {&data.sample_1, &data.sample_2, &data.sample_3,
                                                 &data.sample_4};
    for (std::uint32_t i = 0; i < 4; ++i) {
        zp::Bytes bytes(108);
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            // The cast keeps the value modulo 256: for i = 0 and k = 37, 259 is stored as 3. The
            // bytes are the same on every run, and i makes the samples differ from each other.
            bytes[k] = static_cast<std::uint8_t>(k * 7 + i);
        }
        samples[i]->emplace(ours::EegSample{100000 + i, std::move(bytes)});
    }
    data.freq = ours::code(ours::EegSampleRate::EegSr250hz);
    data.gain = ours::code(ours::EegSignalGain::EegGain24);
    return m;
}

ours::AppMain request_message() {
    ours::AppMain m;
    m.msg_id = 4242;
    auto& eeg = m.eeg.emplace();
    // These initialisers go by position, so reordering the fields of the structs would silently
    // change the request.
    eeg.config = ours::EegConfig{1, 7, 1};
    eeg.lead_off = ours::EegLeadOffConfig{1, 3, 1, 0, 1};
    eeg.enable = ours::BoolValue{true};
    eeg.mode = ours::code(ours::EegMode::LeadOff);
    return m;
}

}  // namespace

int main() {
    // Ends the program if the linked protobuf library does not fit the version the generated
    // header was made for.
    GOOGLE_PROTOBUF_VERIFY_VERSION;

    // ---- Decode MainApp with EEG data.
    const auto payload = zp::encode_to_vec(eeg_message());
    // Google's calls below take and return std::string, so a copy in that form can be compared
    // directly.
    const std::string payload_text(payload.begin(), payload.end());
    {
        theirs::MainApp check;
        // Google must both accept our bytes and write the same ones back; only then do the two
        // decoders face the same content.
        if (!check.ParseFromString(payload_text) || check.SerializeAsString() != payload_text) {
            std::fprintf(stderr, "Google's protobuf reads the payload differently\n");
            return 1;
        }
    }
    std::printf("MainApp payload: %zu bytes\n", payload.size());

    const double ours_decode = ns_per_op([&] {
        auto r = zp::decode<ours::MainApp>(payload);
        // The optionals are followed without a test because eeg_message fills every one on this
        // path. Reading the size of the last sample makes the result count as used.
        SINK = SINK + r.value().eeg->data->sample_4->data.size();
    });
    // Construction and destruction of the message are inside the timing, as they are for our
    // decoder, which returns a new object per call.
    const double theirs_decode_fresh = ns_per_op([&] {
        theirs::MainApp m;
        m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
        SINK = SINK + m.eeg().data().sample_4().data().size();
    });
    // Lives outside the timed operation: parsing clears the message but can reuse memory it
    // already holds, so this case saves allocations.
    theirs::MainApp reused;
    const double theirs_decode_reused = ns_per_op([&] {
        reused.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
        SINK = SINK + reused.eeg().data().sample_4().data().size();
    });
    report("decode MainApp (EegData, 4 x 108 bytes)", ours_decode, theirs_decode_fresh,
           "Google, new message:");
    report("", ours_decode, theirs_decode_reused, "Google, reused message:");

    // ---- Encode AppMain request.
    const ours::AppMain request = request_message();
    // Filled from our own encoding of the request, so that both encoders write the same content.
    theirs::AppMain their_request;
    // The temporary vector lives until the end of the whole condition, so the pointer stays valid
    // during the parse.
    if (!their_request.ParseFromArray(zp::encode_to_vec(request).data(),
                                      static_cast<int>(zp::encoded_len(request)))) {
        return 1;
    }
    std::vector<std::uint8_t> out;
    // clear() keeps the capacity, so encoding needs no allocation as long as the request fits in
    // 256 bytes.
    out.reserve(256);
    const double ours_encode = ns_per_op([&] {
        out.clear();
        zp::encode(request, out);
        SINK = SINK + out.size();
    });
    // Sized and not merely reserved, because Google writes through a raw pointer without a bounds
    // check; the encoded request must not exceed 256 bytes.
    std::vector<std::uint8_t> their_out(256);
    const double theirs_encode = ns_per_op([&] {
        // Must come first: it computes and caches the sizes of the nested messages, which the next
        // call relies on.
        const std::size_t n = their_request.ByteSizeLong();
        their_request.SerializeWithCachedSizesToArray(their_out.data());
        SINK = SINK + n;
    });
    report("encode AppMain request into a buffer", ours_encode, theirs_encode, "Google:");

    // Here each call also pays for allocating and freeing its output, on both sides.
    const double ours_encode_alloc = ns_per_op([&] {
        auto bytes = zp::encode_to_vec(request);
        SINK = SINK + bytes.size();
    });
    const double theirs_encode_alloc = ns_per_op([&] {
        std::string bytes = their_request.SerializeAsString();
        SINK = SINK + bytes.size();
    });
    report("encode AppMain request to a new buffer", ours_encode_alloc, theirs_encode_alloc,
           "Google:");

    google::protobuf::ShutdownProtobufLibrary();
    return 0;
}
