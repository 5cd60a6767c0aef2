#include "python/py_enums.hpp"

#include <cstdint>
#include <limits>

#include "python/py/enum.hpp"
#include "python/py/function.hpp"

namespace ze_zidev_ivo::python {
namespace {

using M = py::EnumMember;

// Declaration order is the order in which the class attributes are created.
constexpr M MSG_TYPE_MEMBERS[] = {
    {"Vardel", 0}, {"Pellix", 1}, {"Tarnel", 3}, {"TarnelV1_5", 4}, {"Quesh", 5},  {"QueshV2", 6},
    {"Dovrin", 2}, {"Sefa", 7},   {"KOS", 8},    {"Wintal", 9},     {"Hemra", 10}, {"Zorven", 11},
    {"Yat", 12},   {"Nubo", 13},  {"Gavrel", 15}, {"Iskel", 16},
};
constexpr M NOISE_TYPES_MEMBERS[] = {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}};
constexpr M DOWNSAMPLING_OPERATIONS_MEMBERS[] = {
    {"Mean", 0}, {"Median", 1}, {"Max", 2}, {"Min", 3}, {"Sum", 4}, {"First", 5}, {"Last", 6}, {"Extremes", 7},
};
constexpr M CENTRAL_ADAPTER_STATE_MEMBERS[] = {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}};
constexpr M CONNECTION_STATE_MEMBERS[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};
constexpr M EEG_SAMPLE_RATE_MEMBERS[] = {
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4}};
// The attribute names the gain factor, not the code: GAIN_4 is 3, GAIN_6 is 4.
constexpr M EEG_SIGNAL_GAIN_MEMBERS[] = {
    {"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2},  {"GAIN_4", 3},
    {"GAIN_6", 4},    {"GAIN_8", 5}, {"GAIN_12", 6}, {"GAIN_24", 7},
};
constexpr M EEG_SIGNAL_SOURCE_MEMBERS[] = {
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4}};
constexpr M IMU_SAMPLE_RATE_MEMBERS[] = {{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}};
constexpr M WIFI_SECURITY_MEMBERS[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}};
constexpr M LEAD_OFF_CHIP_MEMBERS[] = {{"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4}};
constexpr M LEAD_OFF_FREQ_MEMBERS[] = {{"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4}};
constexpr M LEAD_OFF_CURRENT_MEMBERS[] = {
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4}};

constexpr py::EnumDef MSG_TYPE_DEF{"MsgType", MSG_TYPE_MEMBERS};
constexpr py::EnumDef NOISE_TYPES_DEF{"NoiseTypes", NOISE_TYPES_MEMBERS};
constexpr py::EnumDef DOWNSAMPLING_OPERATIONS_DEF{"DownsamplingOperations", DOWNSAMPLING_OPERATIONS_MEMBERS};
constexpr py::EnumDef CENTRAL_ADAPTER_STATE_DEF{"CentralAdapterState", CENTRAL_ADAPTER_STATE_MEMBERS};
constexpr py::EnumDef CONNECTION_STATE_DEF{"ConnectionState", CONNECTION_STATE_MEMBERS};
constexpr py::EnumDef EEG_SAMPLE_RATE_DEF{"EegSampleRate", EEG_SAMPLE_RATE_MEMBERS};
constexpr py::EnumDef EEG_SIGNAL_GAIN_DEF{"EegSignalGain", EEG_SIGNAL_GAIN_MEMBERS};
constexpr py::EnumDef EEG_SIGNAL_SOURCE_DEF{"EegSignalSource", EEG_SIGNAL_SOURCE_MEMBERS};
constexpr py::EnumDef IMU_SAMPLE_RATE_DEF{"ImuSampleRate", IMU_SAMPLE_RATE_MEMBERS};
constexpr py::EnumDef WIFI_SECURITY_DEF{"WiFiSecurity", WIFI_SECURITY_MEMBERS};
constexpr py::EnumDef LEAD_OFF_CHIP_DEF{"LeadOffChip", LEAD_OFF_CHIP_MEMBERS};
constexpr py::EnumDef LEAD_OFF_FREQ_DEF{"LeadOffFreq", LEAD_OFF_FREQ_MEMBERS};
constexpr py::EnumDef LEAD_OFF_CURRENT_DEF{"LeadOffCurrent", LEAD_OFF_CURRENT_MEMBERS};

// EegSignalGain(value): the low byte when it names a gain (0..7), GAIN_NONE otherwise.
py::Ref eeg_signal_gain_new(PyTypeObject* type, const py::Args& a) {
    const std::int64_t value = a.i64(0);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    const auto low = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xff);
    return py::new_enum(type, low <= 7 ? low : 0);
}

}  // namespace

py::Class MSG_TYPE{py::enum_spec<MSG_TYPE_DEF>()};
py::Class NOISE_TYPES{py::enum_spec<NOISE_TYPES_DEF>()};
py::Class DOWNSAMPLING_OPERATIONS{py::enum_spec<DOWNSAMPLING_OPERATIONS_DEF>()};
py::Class CENTRAL_ADAPTER_STATE{py::enum_spec<CENTRAL_ADAPTER_STATE_DEF>()};
py::Class CONNECTION_STATE{py::enum_spec<CONNECTION_STATE_DEF>()};
py::Class EEG_SAMPLE_RATE{py::enum_spec<EEG_SAMPLE_RATE_DEF>()};
py::Class EEG_SIGNAL_GAIN{py::enum_spec<EEG_SIGNAL_GAIN_DEF>(py::constructor<"(value)", eeg_signal_gain_new>())};
py::Class EEG_SIGNAL_SOURCE{py::enum_spec<EEG_SIGNAL_SOURCE_DEF>()};
py::Class IMU_SAMPLE_RATE{py::enum_spec<IMU_SAMPLE_RATE_DEF>()};
py::Class WIFI_SECURITY{py::enum_spec<WIFI_SECURITY_DEF>()};
py::Class LEAD_OFF_CHIP{py::enum_spec<LEAD_OFF_CHIP_DEF>()};
py::Class LEAD_OFF_FREQ{py::enum_spec<LEAD_OFF_FREQ_DEF>()};
py::Class LEAD_OFF_CURRENT{py::enum_spec<LEAD_OFF_CURRENT_DEF>()};

}  // namespace ze_zidev_ivo::python
