// Test-only filter for the cross-check against Google's protobuf: each input line is
// "<message type> x<payload in hex>"; each output line is the payload decoded and encoded again
// ("ok <hex>") or the decode failure ("err <log text>").
#include <iostream>
#include <string>
#include <unordered_map>

#include "proto/schema/codec.hpp"
#include "proto/schema/log_text.hpp"

namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;

namespace {

using Handler = std::string (*)(const std::vector<std::uint8_t>&);

template <zp::Message T>
std::string round_trip(const std::vector<std::uint8_t>& payload) {
    auto r = zp::decode<T>(payload);
    if (!r.ok()) {
        return "err " + zp::log_text(r.error());
    }
    std::string out = "ok ";
    for (std::uint8_t b : zp::encode_to_vec(r.value())) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

}  // namespace

int main() {
    std::unordered_map<std::string, Handler> handlers;
#define ZE_HANDLER(T) handlers.emplace(#T, &round_trip<ecp::T>);
    ZE_EEG_CAP_PROTO_MESSAGES(ZE_HANDLER)
#undef ZE_HANDLER
    std::string type;
    std::string hex;
    while (std::cin >> type >> hex) {
        auto it = handlers.find(type);
        if (it == handlers.end() || hex.empty() || hex[0] != 'x' || hex.size() % 2 != 1) {
            std::cerr << "bad input line for " << type << "\n";
            return 2;
        }
        std::vector<std::uint8_t> payload;
        for (std::size_t i = 1; i + 1 < hex.size(); i += 2) {
            payload.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        std::cout << it->second(payload) << "\n";
    }
    return 0;
}
