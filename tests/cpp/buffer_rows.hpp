// The sample buffers' reads as plain rows, the way get_eeg_buffer and get_imu_buffer return them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "eeg_cap/data.hpp"

namespace ze_test {

// Copies taken samples into vectors of doubles, one per row in the order taken; both functions
// hand `take` and `clean` on unchanged.
inline std::vector<std::vector<double>> eeg_rows(std::uint64_t take, bool clean) {
    const auto taken = ze_zidev_ivo::eeg_cap::take_eeg_rows(take, clean);
    std::vector<std::vector<double>> rows;
    std::array<double, ze_zidev_ivo::proto::eeg_cap::EEG_CHANNELS> values;
    for (std::size_t r = 0; r < taken.size(); ++r) {
        // The arguments are a count and a value: the row starts as one element, the sequence
        // number.
        std::vector<double>& row = rows.emplace_back(1, static_cast<double>(taken.seq_num(r)));
        // When this yields false the row stays, holding just its sequence number, so row lengths
        // can differ.
        if (taken.values(r, values)) {
            row.insert(row.end(), values.begin(), values.end());
        }
    }
    return rows;
}

inline std::vector<std::vector<double>> imu_rows(std::uint64_t take, bool clean) {
    std::vector<std::vector<double>> rows;
    for (const auto& r : ze_zidev_ivo::eeg_cap::take_imu_rows(take, clean)) {
        // Copies just the first `len` values, leaving out the rest of the array.
        rows.emplace_back(r.values.begin(), r.values.begin() + r.len);
    }
    return rows;
}

}  // namespace ze_test
