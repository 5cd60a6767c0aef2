// Codes of the processing choices that Python passes as enumeration instances.
#pragma once

#include <cstdint>

#include "base/enum_table.hpp"

namespace ze_zidev_ivo::data_handler {

// Which mains band-stops run in the channel banks.
enum class NoiseTypes : std::uint8_t {
    FIFTY = 0,
    SIXTY = 1,
    FIFTY_AND_SIXTY = 2,
};

inline constexpr base::EnumName<NoiseTypes> NOISE_TYPES_TABLE[] = {
    {NoiseTypes::FIFTY, "FIFTY"}, {NoiseTypes::SIXTY, "SIXTY"}, {NoiseTypes::FIFTY_AND_SIXTY, "FIFTY_AND_SIXTY"}};

// The reduction applied to each window by apply_downsampling.
enum class DownsamplingOperations : std::uint8_t {
    Mean = 0,
    Median = 1,
    Max = 2,
    Min = 3,
    Sum = 4,
    First = 5,
    Last = 6,
    Extremes = 7,
};

inline constexpr base::EnumName<DownsamplingOperations> DOWNSAMPLING_OPERATIONS_TABLE[] = {
    {DownsamplingOperations::Mean, "Mean"},   {DownsamplingOperations::Median, "Median"},
    {DownsamplingOperations::Max, "Max"},     {DownsamplingOperations::Min, "Min"},
    {DownsamplingOperations::Sum, "Sum"},     {DownsamplingOperations::First, "First"},
    {DownsamplingOperations::Last, "Last"},   {DownsamplingOperations::Extremes, "Extremes"},
};

}  // namespace ze_zidev_ivo::data_handler
