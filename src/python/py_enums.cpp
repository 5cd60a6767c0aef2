/*
 * Builds the Python enumeration classes from compile-time tables. A table pairs core enumerators
 * with Python attribute names, an EnumDef adds the Python class name, and enum_spec turns that
 * definition into the spec of a global py::Class, which other bindings use to read arguments. Some
 * tables stand here and others come from proto and data_handler, so an entry added there reaches
 * Python too. Only EegSignalGain is given a constructor of its own, which maps an integer to a
 * member.
 */
#include "python/py_enums.hpp"

#include <cstdint>
#include <limits>

#include "base/enum_table.hpp"
#include "ble/central.hpp"
#include "data_handler/enums.hpp"
#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/families.hpp"
#include "python/py/enum.hpp"
#include "python/py/function.hpp"

namespace ze_zidev_ivo::python {
namespace {

namespace ecp = eeg_cap_proto;
// The tables name the enumerator and not its number, so a code changed in the core enumeration
// needs no edit here.
template <typename E>
using N = base::EnumName<E>;

// Python's attribute names for the schema's enumerations (the schema's own names are the protobuf
// and text names); the codes are the core's.
constexpr N<ecp::EegSampleRate> EEG_SAMPLE_RATE_TABLE[] = {
    {ecp::EegSampleRate::EegSrNone, "SR_None"},     {ecp::EegSampleRate::EegSr250hz, "SR_250Hz"},
    {ecp::EegSampleRate::EegSr500hz, "SR_500Hz"},   {ecp::EegSampleRate::EegSr1000hz, "SR_1000Hz"},
    {ecp::EegSampleRate::EegSr2000hz, "SR_2000Hz"},
};
// The attribute names the gain factor, not the code: GAIN_4 is 3, GAIN_6 is 4.
constexpr N<ecp::EegSignalGain> EEG_SIGNAL_GAIN_TABLE[] = {
    {ecp::EegSignalGain::EegGainNone, "GAIN_NONE"}, {ecp::EegSignalGain::EegGain1, "GAIN_1"},
    {ecp::EegSignalGain::EegGain2, "GAIN_2"},       {ecp::EegSignalGain::EegGain4, "GAIN_4"},
    {ecp::EegSignalGain::EegGain6, "GAIN_6"},       {ecp::EegSignalGain::EegGain8, "GAIN_8"},
    {ecp::EegSignalGain::EegGain12, "GAIN_12"},     {ecp::EegSignalGain::EegGain24, "GAIN_24"},
};
constexpr N<ecp::EegSignalSource> EEG_SIGNAL_SOURCE_TABLE[] = {
    {ecp::EegSignalSource::SignalNone, "SIGNAL_NONE"}, {ecp::EegSignalSource::Normal, "NORMAL"},
    {ecp::EegSignalSource::Shorted, "SHORTED"},        {ecp::EegSignalSource::Mvdd, "MVDD"},
    {ecp::EegSignalSource::TestSignal, "TEST_SIGNAL"},
};
// The first name is SR_NONE here but SR_None in EEG_SAMPLE_RATE_TABLE. Python attribute names are
// case-sensitive, so changing either spelling breaks scripts that use it.
constexpr N<ecp::ImuSampleRate> IMU_SAMPLE_RATE_TABLE[] = {
    {ecp::ImuSampleRate::ImuSrNone, "SR_NONE"},
    {ecp::ImuSampleRate::ImuSr50hz, "SR_50Hz"},
    {ecp::ImuSampleRate::ImuSr100hz, "SR_100Hz"},
};
constexpr N<ecp::WiFiSecurity> WIFI_SECURITY_TABLE[] = {
    {ecp::WiFiSecurity::SecurityNone, "SECURITY_NONE"},
    {ecp::WiFiSecurity::SecurityOpen, "SECURITY_OPEN"},
    {ecp::WiFiSecurity::SecurityWpa2MixedPsk, "SECURITY_WPA2_MIXED_PSK"},
};
// None is a keyword in Python, so a script reaches the first member with getattr(LeadOffChip,
// "None"), not with a dot. The same holds for the two lead-off tables below.
constexpr N<ecp::LeadOffChip> LEAD_OFF_CHIP_TABLE[] = {
    {ecp::LeadOffChip::ChipNone, "None"}, {ecp::LeadOffChip::Chip1, "Chip1"}, {ecp::LeadOffChip::Chip2, "Chip2"},
    {ecp::LeadOffChip::Chip3, "Chip3"},   {ecp::LeadOffChip::Chip4, "Chip4"},
};
constexpr N<ecp::LeadOffFreq> LEAD_OFF_FREQ_TABLE[] = {
    {ecp::LeadOffFreq::FreqNone, "None"},        {ecp::LeadOffFreq::Dc, "Dc"},
    {ecp::LeadOffFreq::Ac7p8hz, "Ac7p8hz"},      {ecp::LeadOffFreq::Ac31p2hz, "Ac31p2hz"},
    {ecp::LeadOffFreq::AcFdr4, "AcFdr4"},
};
constexpr N<ecp::LeadOffCurrent> LEAD_OFF_CURRENT_TABLE[] = {
    {ecp::LeadOffCurrent::CurNone, "None"},       {ecp::LeadOffCurrent::Cur6nA, "Cur6nA"},
    {ecp::LeadOffCurrent::Cur24nA, "Cur24nA"},    {ecp::LeadOffCurrent::Cur6uA, "Cur6uA"},
    {ecp::LeadOffCurrent::Cur24uA, "Cur24uA"},
};

constexpr N<ble::CentralState> CENTRAL_ADAPTER_STATE_TABLE[] = {
    {ble::CentralState::Unknown, "Unknown"},
    {ble::CentralState::PoweredOn, "PoweredOn"},
    {ble::CentralState::PoweredOff, "PoweredOff"},
};
// The connection states have no core enumeration yet; their codes stand here until src/ble has one.
constexpr py::EnumMember CONNECTION_STATE_MEMBERS[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};

// The definitions are constexpr objects at namespace scope because enum_spec takes them as
// template arguments further down; a local or run-time value would not compile there.
constexpr py::EnumDef MSG_TYPE_DEF{"MsgType", py::ENUM_MEMBERS<proto::MSG_TYPE_TABLE>};
constexpr py::EnumDef NOISE_TYPES_DEF{"NoiseTypes", py::ENUM_MEMBERS<data_handler::NOISE_TYPES_TABLE>};
constexpr py::EnumDef DOWNSAMPLING_OPERATIONS_DEF{"DownsamplingOperations",
                                                  py::ENUM_MEMBERS<data_handler::DOWNSAMPLING_OPERATIONS_TABLE>};
constexpr py::EnumDef CENTRAL_ADAPTER_STATE_DEF{"CentralAdapterState", py::ENUM_MEMBERS<CENTRAL_ADAPTER_STATE_TABLE>};
// These members are already py::EnumMember values, so they go in directly, without the
// ENUM_MEMBERS conversion that the enumerator tables need.
constexpr py::EnumDef CONNECTION_STATE_DEF{"ConnectionState", CONNECTION_STATE_MEMBERS};
constexpr py::EnumDef EEG_SAMPLE_RATE_DEF{"EegSampleRate", py::ENUM_MEMBERS<EEG_SAMPLE_RATE_TABLE>};
constexpr py::EnumDef EEG_SIGNAL_GAIN_DEF{"EegSignalGain", py::ENUM_MEMBERS<EEG_SIGNAL_GAIN_TABLE>};
constexpr py::EnumDef EEG_SIGNAL_SOURCE_DEF{"EegSignalSource", py::ENUM_MEMBERS<EEG_SIGNAL_SOURCE_TABLE>};
constexpr py::EnumDef IMU_SAMPLE_RATE_DEF{"ImuSampleRate", py::ENUM_MEMBERS<IMU_SAMPLE_RATE_TABLE>};
constexpr py::EnumDef WIFI_SECURITY_DEF{"WiFiSecurity", py::ENUM_MEMBERS<WIFI_SECURITY_TABLE>};
constexpr py::EnumDef LEAD_OFF_CHIP_DEF{"LeadOffChip", py::ENUM_MEMBERS<LEAD_OFF_CHIP_TABLE>};
constexpr py::EnumDef LEAD_OFF_FREQ_DEF{"LeadOffFreq", py::ENUM_MEMBERS<LEAD_OFF_FREQ_TABLE>};
constexpr py::EnumDef LEAD_OFF_CURRENT_DEF{"LeadOffCurrent", py::ENUM_MEMBERS<LEAD_OFF_CURRENT_TABLE>};

// EegSignalGain(value): the low byte when it names a gain (0..7), GAIN_NONE otherwise.
py::Ref eeg_signal_gain_new(PyTypeObject* type, const py::Args& a) {
    const std::int64_t value = a.i64(0);
    // The limit is the 32-bit range, not the byte: 2147483648 raises OverflowError, while
    // 2147483647 passes, has the low byte 255 and ends as GAIN_NONE.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    // Going through the unsigned type keeps the two's complement bits, so negative values wrap as
    // well: 260 and -252 both leave 4, which is GAIN_6, and -1 leaves 255.
    const auto low = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xff);
    // The bound 7 is the highest gain code, so it has to grow with EEG_SIGNAL_GAIN_TABLE;
    // otherwise a new gain would come out as GAIN_NONE.
    return py::new_enum(type, low <= 7 ? low : 0);
}

}  // namespace

py::Class MSG_TYPE{py::enum_spec<MSG_TYPE_DEF>()};
py::Class NOISE_TYPES{py::enum_spec<NOISE_TYPES_DEF>()};
py::Class DOWNSAMPLING_OPERATIONS{py::enum_spec<DOWNSAMPLING_OPERATIONS_DEF>()};
py::Class CENTRAL_ADAPTER_STATE{py::enum_spec<CENTRAL_ADAPTER_STATE_DEF>()};
py::Class CONNECTION_STATE{py::enum_spec<CONNECTION_STATE_DEF>()};
py::Class EEG_SAMPLE_RATE{py::enum_spec<EEG_SAMPLE_RATE_DEF>()};
// The argument is a code and not a factor: EegSignalGain(4) gives GAIN_6, and EegSignalGain(3)
// gives GAIN_4.
py::Class EEG_SIGNAL_GAIN{py::enum_spec<EEG_SIGNAL_GAIN_DEF>(py::constructor<"(value)", eeg_signal_gain_new>())};
py::Class EEG_SIGNAL_SOURCE{py::enum_spec<EEG_SIGNAL_SOURCE_DEF>()};
py::Class IMU_SAMPLE_RATE{py::enum_spec<IMU_SAMPLE_RATE_DEF>()};
py::Class WIFI_SECURITY{py::enum_spec<WIFI_SECURITY_DEF>()};
py::Class LEAD_OFF_CHIP{py::enum_spec<LEAD_OFF_CHIP_DEF>()};
py::Class LEAD_OFF_FREQ{py::enum_spec<LEAD_OFF_FREQ_DEF>()};
py::Class LEAD_OFF_CURRENT{py::enum_spec<LEAD_OFF_CURRENT_DEF>()};

}  // namespace ze_zidev_ivo::python
