// The eeg_cap_proto schema: message types, enumerations and the one field table per message
// that drives the wire codec, the JSON form and the log text. proto/eeg_cap_proto.proto is the
// same schema for protoc; keep the two in step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "proto/schema/schema.hpp"

namespace ze_zidev_ivo::eeg_cap_proto {

using proto::Bytes;
using proto::EnumEntry;
using proto::EnumInfo;

// ---- Enumerations. Fields hold the raw signed code, so codes without a name survive decoding.

enum class EegSampleRate : std::int32_t { EegSrNone, EegSr250hz, EegSr500hz, EegSr1000hz, EegSr2000hz };
// Entries carry no code of their own: entry i spells the enumerator with code i, so the order must
// follow the enum. Each gives the schema spelling, then the enumerator's name. The same holds for
// the tables below.
inline constexpr std::array<EnumEntry, 5> EEG_SAMPLE_RATE_ENTRIES{{
    {"EEG_SR_NONE", "EegSrNone"},
    {"EEG_SR_250Hz", "EegSr250hz"},
    {"EEG_SR_500Hz", "EegSr500hz"},
    {"EEG_SR_1000Hz", "EegSr1000hz"},
    {"EEG_SR_2000Hz", "EegSr2000hz"},
}};
// Ties the type name to its entries; the field tables refer to this object to give a plain integer
// field its names.
inline constexpr EnumInfo EEG_SAMPLE_RATE{"EegSampleRate", EEG_SAMPLE_RATE_ENTRIES};

// The code is not the gain factor: EegGain6 has code 4 and EegGain24 has code 7. Inserting an
// enumerator in the middle would renumber the ones after it and change what peers read.
enum class EegSignalGain : std::int32_t {
    EegGainNone, EegGain1, EegGain2, EegGain4, EegGain6, EegGain8, EegGain12, EegGain24
};
inline constexpr std::array<EnumEntry, 8> EEG_SIGNAL_GAIN_ENTRIES{{
    {"EEG_GAIN_NONE", "EegGainNone"},
    {"EEG_GAIN_1", "EegGain1"},
    {"EEG_GAIN_2", "EegGain2"},
    {"EEG_GAIN_4", "EegGain4"},
    {"EEG_GAIN_6", "EegGain6"},
    {"EEG_GAIN_8", "EegGain8"},
    {"EEG_GAIN_12", "EegGain12"},
    {"EEG_GAIN_24", "EegGain24"},
}};
inline constexpr EnumInfo EEG_SIGNAL_GAIN{"EegSignalGain", EEG_SIGNAL_GAIN_ENTRIES};

// Code 0 is SignalNone, not Normal, so a source that was never set stays distinct from Normal,
// which has code 1.
enum class EegSignalSource : std::int32_t { SignalNone, Normal, Shorted, Mvdd, TestSignal };
inline constexpr std::array<EnumEntry, 5> EEG_SIGNAL_SOURCE_ENTRIES{{
    {"SIGNAL_NONE", "SignalNone"},
    {"NORMAL", "Normal"},
    {"SHORTED", "Shorted"},
    {"MVDD", "Mvdd"},
    {"TEST_SIGNAL", "TestSignal"},
}};
inline constexpr EnumInfo EEG_SIGNAL_SOURCE{"EegSignalSource", EEG_SIGNAL_SOURCE_ENTRIES};

// Codes count up from zero and are not rates: 50 Hz is 1 and 100 Hz is 2. The same numbers mean
// 250 Hz and 500 Hz in EegSampleRate, so the two must not be mixed.
enum class ImuSampleRate : std::int32_t { ImuSrNone, ImuSr50hz, ImuSr100hz };
inline constexpr std::array<EnumEntry, 3> IMU_SAMPLE_RATE_ENTRIES{{
    {"IMU_SR_NONE", "ImuSrNone"},
    {"IMU_SR_50Hz", "ImuSr50hz"},
    {"IMU_SR_100Hz", "ImuSr100hz"},
}};
inline constexpr EnumInfo IMU_SAMPLE_RATE{"ImuSampleRate", IMU_SAMPLE_RATE_ENTRIES};

// An open network has code 1; zero means that no security value was given.
enum class WiFiSecurity : std::int32_t { SecurityNone, SecurityOpen, SecurityWpa2MixedPsk };
inline constexpr std::array<EnumEntry, 3> WIFI_SECURITY_ENTRIES{{
    {"SECURITY_NONE", "SecurityNone"},
    {"SECURITY_OPEN", "SecurityOpen"},
    {"SECURITY_WPA2_MIXED_PSK", "SecurityWpa2MixedPsk"},
}};
inline constexpr EnumInfo WIFI_SECURITY{"WiFiSecurity", WIFI_SECURITY_ENTRIES};

// Here the code equals the chip number, with zero for no chip.
enum class LeadOffChip : std::int32_t { ChipNone, Chip1, Chip2, Chip3, Chip4 };
inline constexpr std::array<EnumEntry, 5> LEAD_OFF_CHIP_ENTRIES{{
    {"CHIP_NONE", "ChipNone"},
    {"CHIP_1", "Chip1"},
    {"CHIP_2", "Chip2"},
    {"CHIP_3", "Chip3"},
    {"CHIP_4", "Chip4"},
}};
inline constexpr EnumInfo LEAD_OFF_CHIP{"LeadOffChip", LEAD_OFF_CHIP_ENTRIES};

// DC has code 1 and the AC settings follow from 2 to 4.
enum class LeadOffFreq : std::int32_t { FreqNone, Dc, Ac7p8hz, Ac31p2hz, AcFdr4 };
inline constexpr std::array<EnumEntry, 5> LEAD_OFF_FREQ_ENTRIES{{
    {"FREQ_NONE", "FreqNone"},
    {"DC", "Dc"},
    {"AC_7P8HZ", "Ac7p8hz"},
    {"AC_31P2HZ", "Ac31p2hz"},
    {"AC_Fdr_4", "AcFdr4"},
}};
inline constexpr EnumInfo LEAD_OFF_FREQ{"LeadOffFreq", LEAD_OFF_FREQ_ENTRIES};

// The unit changes halfway: codes 1 and 2 are nanoamperes, 3 and 4 microamperes. Cur6nA and Cur6uA
// differ only in that letter.
enum class LeadOffCurrent : std::int32_t { CurNone, Cur6nA, Cur24nA, Cur6uA, Cur24uA };
inline constexpr std::array<EnumEntry, 5> LEAD_OFF_CURRENT_ENTRIES{{
    {"CUR_NONE", "CurNone"},
    {"CUR_6nA", "Cur6nA"},
    {"CUR_24nA", "Cur24nA"},
    {"CUR_6uA", "Cur6uA"},
    {"CUR_24uA", "Cur24uA"},
}};
inline constexpr EnumInfo LEAD_OFF_CURRENT{"LeadOffCurrent", LEAD_OFF_CURRENT_ENTRIES};

// A scoped enum, so its None can stand beside the None of OtaCmd, EegMode and WiFiState.
enum class OtaState : std::int32_t { None, Downloading, DownloadFinished, Rebooting, Rebooted, Abort };
inline constexpr std::array<EnumEntry, 6> OTA_STATE_ENTRIES{{
    {"NONE", "None"},
    {"DOWNLOADING", "Downloading"},
    {"DOWNLOAD_FINISHED", "DownloadFinished"},
    {"REBOOTING", "Rebooting"},
    {"REBOOTED", "Rebooted"},
    {"ABORT", "Abort"},
}};
inline constexpr EnumInfo OTA_STATE{"OtaState", OTA_STATE_ENTRIES};

enum class OtaCmd : std::int32_t { None, OtaStart, OtaReboot };
inline constexpr std::array<EnumEntry, 3> OTA_CMD_ENTRIES{{
    {"NONE", "None"},
    {"OTA_START", "OtaStart"},
    {"OTA_REBOOT", "OtaReboot"},
}};
inline constexpr EnumInfo OTA_CMD{"OtaCmd", OTA_CMD_ENTRIES};

// Used for the acc, gyro and mag types of ImuConfig as well as for the type of an ImuValue.
enum class ImuType : std::int32_t { ImuTypeNone, RawData, CalibratedData };
inline constexpr std::array<EnumEntry, 3> IMU_TYPE_ENTRIES{{
    {"IMU_TYPE_NONE", "ImuTypeNone"},
    {"RAW_DATA", "RawData"},
    {"CALIBRATED_DATA", "CalibratedData"},
}};
inline constexpr EnumInfo IMU_TYPE{"ImuType", IMU_TYPE_ENTRIES};

enum class EegMode : std::int32_t { None, Normal, LeadOff };
// The two spellings differ by more than case here: the schema form has the EEG_MODE_ prefix, while
// the enumerator is just None, Normal or LeadOff.
inline constexpr std::array<EnumEntry, 3> EEG_MODE_ENTRIES{{
    {"EEG_MODE_NONE", "None"},
    {"EEG_MODE_NORMAL", "Normal"},
    {"EEG_MODE_LEAD_OFF", "LeadOff"},
}};
inline constexpr EnumInfo EEG_MODE{"EegMode", EEG_MODE_ENTRIES};

enum class WiFiState : std::int32_t { None, Idle, Connecting, ConnSuccess, ConnFail };
inline constexpr std::array<EnumEntry, 5> WIFI_STATE_ENTRIES{{
    {"NONE", "None"},
    {"IDLE", "Idle"},
    {"CONNECTING", "Connecting"},
    {"CONN_SUCCESS", "ConnSuccess"},
    {"CONN_FAIL", "ConnFail"},
}};
inline constexpr EnumInfo WIFI_STATE{"WiFiState", WIFI_STATE_ENTRIES};

// Zero is success, and zero is left off the wire, so a reply without an error field decodes as
// ConfigErrSuccess.
enum class ConfigErr : std::int32_t {
    ConfigErrSuccess, ConfigErrHardware, ConfigErrParameter, ConfigErrUnknown
};
inline constexpr std::array<EnumEntry, 4> CONFIG_ERR_ENTRIES{{
    {"CONFIG_ERR_SUCCESS", "ConfigErrSuccess"},
    {"CONFIG_ERR_HARDWARE", "ConfigErrHardware"},
    {"CONFIG_ERR_PARAMETER", "ConfigErrParameter"},
    {"CONFIG_ERR_UNKNOWN", "ConfigErrUnknown"},
}};
inline constexpr EnumInfo CONFIG_ERR{"ConfigErr", CONFIG_ERR_ENTRIES};

// The raw code of an enumerator, for filling enum fields.
template <typename E>
constexpr std::int32_t code(E e) {
    // Scoped enums do not convert to integers by themselves. For example,
    // code(EegSignalGain::EegGain24) gives 7, ready to store in a gain field.
    return static_cast<std::int32_t>(e);
}

// ---- Messages: plain values owning their strings, byte strings and sub-messages.

struct BoolValue {
    // The initial value is the proto3 default, which the encoder leaves out and the decoder leaves
    // in place when the field is missing. The same goes for the initial values in the messages
    // below.
    bool value = false;
    bool operator==(const BoolValue&) const = default;
};

// Wrapping a number in a message lets an optional field tell an explicit zero from no value at
// all.
struct UInt32Value {
    std::uint32_t value = 0;
    bool operator==(const UInt32Value&) const = default;
};

// Each nonzero component costs five bytes, one for the key and four for the float, so a full
// vector takes 15.
struct Xyz {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool operator==(const Xyz&) const = default;
};

struct ImuCalibrationConfig {
    // Absent and present-but-zero are different states: they compare unequal, and the second is
    // written as a key with length 0.
    std::optional<Xyz> acc;
    std::optional<Xyz> gyro;
    std::optional<Xyz> mag_hard_iron;
    std::optional<Xyz> mag_soft_iron_a;
    std::optional<Xyz> mag_soft_iron_b;
    std::optional<Xyz> mag_soft_iron_c;
    bool operator==(const ImuCalibrationConfig&) const = default;
};

// Enum members are plain integers, so the compiler does not stop a code of the wrong enumeration;
// the trailing comments say which one applies.
struct ImuConfig {
    std::int32_t freq = 0;       // ImuSampleRate
    std::int32_t acc_type = 0;   // ImuType
    std::int32_t gyro_type = 0;  // ImuType
    std::int32_t mag_type = 0;   // ImuType
    // With six full vectors the correction holds 6 * 17 = 102 bytes, still short enough for a
    // one-byte length.
    std::optional<ImuCalibrationConfig> correction;
    float acc_coefficient = 0.0f;
    float gyro_coefficient = 0.0f;
    float mag_coefficient = 0.0f;
    bool operator==(const ImuConfig&) const = default;
};

struct ImuValue {
    // Floats compare by value, so a message that holds a NaN is not equal to itself.
    float cord_x = 0.0f;
    float cord_y = 0.0f;
    float cord_z = 0.0f;
    std::int32_t type = 0;  // ImuType
    bool operator==(const ImuValue&) const = default;
};

// Carries the coefficients and the rate next to the readings, under the same member names as in
// ImuConfig.
struct ImuData {
    std::uint32_t timestamp = 0;
    std::optional<ImuValue> accel;
    std::optional<ImuValue> gyro;
    std::optional<ImuValue> mag;
    float acc_coefficient = 0.0f;
    float gyro_coefficient = 0.0f;
    float mag_coefficient = 0.0f;
    std::int32_t freq = 0;  // ImuSampleRate
    bool operator==(const ImuData&) const = default;
};

struct ImuAcqRequest {
    std::optional<ImuConfig> config;
    // A BoolValue inside an optional has three states: absent, false and true. A bare bool could
    // not separate the first two on the wire.
    std::optional<BoolValue> config_req;
    std::optional<BoolValue> enable;
    bool operator==(const ImuAcqRequest&) const = default;
};

struct ImuAcqResponse {
    std::optional<ImuConfig> config;
    std::optional<ImuData> data;
    bool operator==(const ImuAcqResponse&) const = default;
};

struct EegConfig {
    std::int32_t freq = 0;    // EegSampleRate
    std::int32_t gain = 0;    // EegSignalGain
    std::int32_t source = 0;  // EegSignalSource
    bool operator==(const EegConfig&) const = default;
};

struct EegLeadOffConfig {
    std::int32_t chip = 0;     // LeadOffChip
    std::int32_t ac_freq = 0;  // LeadOffFreq
    std::int32_t current = 0;  // LeadOffCurrent
    // Rate and gain use the EEG enumerations, as in EegConfig, but their field numbers differ: 4
    // and 5 here, 1 and 2 there.
    std::int32_t freq = 0;     // EegSampleRate
    std::int32_t gain = 0;     // EegSignalGain
    bool operator==(const EegLeadOffConfig&) const = default;
};

struct EegSample {
    std::uint32_t timestamp = 0;  // the block's sequence number
    // May be a view into the payload after decoding with ByteFields::View; a copy of the message
    // owns its bytes. Equality compares the contents, so a view and an owning copy are equal.
    Bytes data;
    bool operator==(const EegSample&) const = default;
};

struct EegData {
    // Four separate optional members, not a list, so a missing block leaves a visible hole and the
    // others keep their places.
    std::optional<EegSample> sample_1;
    std::optional<EegSample> sample_2;
    std::optional<EegSample> sample_3;
    std::optional<EegSample> sample_4;
    std::int32_t lead_off_chip = 0;  // LeadOffChip
    std::int32_t freq = 0;           // EegSampleRate
    std::int32_t gain = 0;           // EegSignalGain
    bool operator==(const EegData&) const = default;
};

struct EegAcqRequest {
    std::optional<EegConfig> config;
    std::optional<EegLeadOffConfig> lead_off;
    std::optional<BoolValue> config_req;
    std::optional<BoolValue> lead_off_req;
    std::optional<BoolValue> enable;
    // A bare code, unlike its neighbours: EegMode::None and an unset mode look the same, both on
    // the wire and after decoding.
    std::int32_t mode = 0;  // EegMode
    std::optional<BoolValue> mode_req;
    bool operator==(const EegAcqRequest&) const = default;
};

struct EegAcqResponse {
    std::optional<EegConfig> config;
    std::optional<EegData> data;
    std::optional<EegLeadOffConfig> lead_off;
    std::int32_t mode = 0;  // EegMode
    bool operator==(const EegAcqResponse&) const = default;
};

struct DeviceInfo {
    std::string model;
    std::string sn;
    // Held as bytes, so any value decodes. The string members must be valid UTF-8 or decoding
    // fails.
    Bytes mac;
    std::string hw_version;
    std::string fw_version;
    bool operator==(const DeviceInfo&) const = default;
};

// The first three members of DeviceInfo under the same numbers, so a payload of either type can be
// read as the other; the version strings are then skipped or stay empty.
struct DeviceInfoConfig {
    std::string model;
    std::string sn;
    Bytes mac;
    bool operator==(const DeviceInfoConfig&) const = default;
};

struct WpaConfig {
    std::int32_t security = 0;  // WiFiSecurity
    std::string ssid;
    std::string password;
    bool operator==(const WpaConfig&) const = default;
};

struct WiFiConfig {
    // Wrapped so that an explicit 0 can be sent: it travels as a key and an empty message.
    std::optional<UInt32Value> band_40mhz;
    std::optional<WpaConfig> wpa_config;
    bool operator==(const WiFiConfig&) const = default;
};

struct OtaData {
    // A block at offset 0 leaves this field out, and the receiver gets zero back from the default.
    std::uint32_t offset = 0;
    Bytes data;
    bool finished = false;
    bool operator==(const OtaData&) const = default;
};

struct OtaConfig {
    std::int32_t cmd = 0;  // OtaCmd
    std::optional<OtaData> ota_data;
    std::uint32_t file_size = 0;
    // A string, so raw digest bytes that are not valid UTF-8 would be refused on decoding; the
    // digest needs a text form.
    std::string file_md5;
    std::string file_sha256;
    bool operator==(const OtaConfig&) const = default;
};

struct OtaConfigResp {
    // State None with offset 0 encodes to no bytes, yet inside a reply the message still counts as
    // present.
    std::int32_t state = 0;  // OtaState
    std::uint32_t offset = 0;
    bool operator==(const OtaConfigResp&) const = default;
};

// APP to MCU.
struct AppMain {
    std::uint32_t msg_id = 0;
    // The sections are independent optionals, not a oneof: the codec accepts several at once, and
    // also none.
    std::optional<EegAcqRequest> eeg;
    std::optional<ImuAcqRequest> imu;
    std::optional<OtaConfig> ota_cfg;
    std::optional<BoolValue> device_info_req;
    bool operator==(const AppMain&) const = default;
};

// MCU to APP.
struct MainApp {
    std::uint32_t msg_id = 0;
    // The same enumeration as `error` in BleApp, under the same number 2, though the member names
    // differ.
    std::int32_t err = 0;  // ConfigErr
    std::optional<EegAcqResponse> eeg;
    std::optional<ImuAcqResponse> imu;
    std::optional<OtaConfigResp> ota_resp;
    std::optional<DeviceInfo> device_info;
    bool operator==(const MainApp&) const = default;
};

// APP to BLE.
struct AppBle {
    std::uint32_t msg_id = 0;
    std::optional<DeviceInfoConfig> device_info;
    std::optional<WiFiConfig> wifi_config;
    std::optional<OtaConfig> ota_cfg;
    std::optional<BoolValue> device_info_req;
    std::optional<BoolValue> wifi_config_req;
    std::optional<BoolValue> wifi_status_req;
    bool operator==(const AppBle&) const = default;
};

// BLE to APP.
struct BleApp {
    std::uint32_t msg_id = 0;
    std::int32_t error = 0;  // ConfigErr
    std::optional<DeviceInfo> device_info;
    std::optional<WiFiConfig> wifi_config;
    // A bare code, so a status of None cannot be told from a reply that gives no status.
    std::int32_t wifi_status = 0;  // WiFiState
    std::optional<OtaConfigResp> ota_resp;
    bool operator==(const BleApp&) const = default;
};

}  // namespace ze_zidev_ivo::eeg_cap_proto

// Every message type, for code that must handle each one (explicit instantiations, tests).
#define ZE_EEG_CAP_PROTO_MESSAGES(X)                                                            \
    X(BoolValue) X(UInt32Value) X(Xyz) X(ImuCalibrationConfig) X(ImuConfig) X(ImuValue)          \
    X(ImuData) X(ImuAcqRequest) X(ImuAcqResponse) X(EegConfig) X(EegLeadOffConfig) X(EegSample)  \
    X(EegData) X(EegAcqRequest) X(EegAcqResponse) X(DeviceInfo) X(DeviceInfoConfig) X(WpaConfig) \
    X(WiFiConfig) X(OtaData) X(OtaConfig) X(OtaConfigResp) X(AppMain) X(MainApp) X(AppBle)      \
    X(BleApp)

// ---- Field tables: number, label, JSON key (and enumeration), in ascending field number.

#define ZE_PROTO_NAMES(T)                                   \
    static constexpr std::string_view NAME = #T;            \
    static constexpr std::string_view FULL_NAME =           \
        "ze_zidev_ivo::generated::eeg_cap_proto::" #T

namespace ze_zidev_ivo::proto {

namespace ecp = ::ze_zidev_ivo::eeg_cap_proto;

// Specialisations like this one are what the codec knows about a message. A member without a table
// entry still compiles, but it is neither written nor read and its number is skipped as unknown.
template <>
struct MessageInfo<ecp::BoolValue> {
    // Defines NAME, which the decoder puts in a failure's path, and FULL_NAME.
    ZE_PROTO_NAMES(BoolValue);
    // Each entry has its own type, made from the message and the member type, so the codec walks
    // the tuple with std::apply instead of a loop.
    static constexpr std::tuple FIELDS{
        field(&ecp::BoolValue::value, 1, "value", "value"),
    };
};

template <>
struct MessageInfo<ecp::UInt32Value> {
    ZE_PROTO_NAMES(UInt32Value);
    static constexpr std::tuple FIELDS{
        field(&ecp::UInt32Value::value, 1, "value", "value"),
    };
};

template <>
struct MessageInfo<ecp::Xyz> {
    ZE_PROTO_NAMES(Xyz);
    // Entries are written in the order given here, so keeping the numbers ascending is what makes
    // the output ascending.
    static constexpr std::tuple FIELDS{
        field(&ecp::Xyz::x, 1, "x", "x"),
        field(&ecp::Xyz::y, 2, "y", "y"),
        field(&ecp::Xyz::z, 3, "z", "z"),
    };
};

template <>
struct MessageInfo<ecp::ImuCalibrationConfig> {
    using M = ecp::ImuCalibrationConfig;
    ZE_PROTO_NAMES(ImuCalibrationConfig);
    // The label keeps the member's name with its underscores, while the JSON key is in camel case:
    // mag_soft_iron_a and magSoftIronA.
    static constexpr std::tuple FIELDS{
        field(&M::acc, 1, "acc", "acc"),
        field(&M::gyro, 2, "gyro", "gyro"),
        field(&M::mag_hard_iron, 3, "mag_hard_iron", "magHardIron"),
        field(&M::mag_soft_iron_a, 4, "mag_soft_iron_a", "magSoftIronA"),
        field(&M::mag_soft_iron_b, 5, "mag_soft_iron_b", "magSoftIronB"),
        field(&M::mag_soft_iron_c, 6, "mag_soft_iron_c", "magSoftIronC"),
    };
};

template <>
struct MessageInfo<ecp::ImuConfig> {
    using M = ecp::ImuConfig;
    ZE_PROTO_NAMES(ImuConfig);
    // With named codes and nothing left at a default this comes to 8 + 104 + 15 = 127 bytes, the
    // most that a one-byte length can express. The request around it then passes 128 bytes, so the
    // encoder has to move its content to fit a two-byte length.
    static constexpr std::tuple FIELDS{
        enum_field(&M::freq, 1, "freq", "freq", ecp::IMU_SAMPLE_RATE),
        enum_field(&M::acc_type, 2, "acc_type", "accType", ecp::IMU_TYPE),
        enum_field(&M::gyro_type, 3, "gyro_type", "gyroType", ecp::IMU_TYPE),
        enum_field(&M::mag_type, 4, "mag_type", "magType", ecp::IMU_TYPE),
        field(&M::correction, 5, "correction", "correction"),
        field(&M::acc_coefficient, 6, "acc_coefficient", "accCoefficient"),
        field(&M::gyro_coefficient, 7, "gyro_coefficient", "gyroCoefficient"),
        field(&M::mag_coefficient, 8, "mag_coefficient", "magCoefficient"),
    };
};

template <>
struct MessageInfo<ecp::ImuValue> {
    using M = ecp::ImuValue;
    ZE_PROTO_NAMES(ImuValue);
    // "type" is reserved in the schema's generated code, hence the escaped label.
    static constexpr std::tuple FIELDS{
        field(&M::cord_x, 2, "cord_x", "cordX"),
        field(&M::cord_y, 3, "cord_y", "cordY"),
        field(&M::cord_z, 4, "cord_z", "cordZ"),
        enum_field(&M::type, 5, "r#type", "type", ecp::IMU_TYPE),
    };
};

template <>
struct MessageInfo<ecp::ImuData> {
    using M = ecp::ImuData;
    ZE_PROTO_NAMES(ImuData);
    // The coefficients have numbers 5 to 7 here but 6 to 8 in ImuConfig, so entries cannot be
    // copied between the two tables unchanged.
    static constexpr std::tuple FIELDS{
        field(&M::timestamp, 1, "timestamp", "timestamp"),
        field(&M::accel, 2, "accel", "accel"),
        field(&M::gyro, 3, "gyro", "gyro"),
        field(&M::mag, 4, "mag", "mag"),
        field(&M::acc_coefficient, 5, "acc_coefficient", "accCoefficient"),
        field(&M::gyro_coefficient, 6, "gyro_coefficient", "gyroCoefficient"),
        field(&M::mag_coefficient, 7, "mag_coefficient", "magCoefficient"),
        enum_field(&M::freq, 8, "freq", "freq", ecp::IMU_SAMPLE_RATE),
    };
};

template <>
struct MessageInfo<ecp::ImuAcqRequest> {
    using M = ecp::ImuAcqRequest;
    ZE_PROTO_NAMES(ImuAcqRequest);
    // Starts at 2; a field numbered 1 in a payload is skipped as unknown.
    static constexpr std::tuple FIELDS{
        field(&M::config, 2, "config", "config"),
        field(&M::config_req, 3, "config_req", "configReq"),
        field(&M::enable, 4, "enable", "enable"),
    };
};

template <>
struct MessageInfo<ecp::ImuAcqResponse> {
    using M = ecp::ImuAcqResponse;
    ZE_PROTO_NAMES(ImuAcqResponse);
    // `config` is number 1 here and 2 in the request, so the two messages cannot be read as each
    // other.
    static constexpr std::tuple FIELDS{
        field(&M::config, 1, "config", "config"),
        field(&M::data, 2, "data", "data"),
    };
};

template <>
struct MessageInfo<ecp::EegConfig> {
    using M = ecp::EegConfig;
    ZE_PROTO_NAMES(EegConfig);
    // enum_field attaches the names, but on the wire these are ordinary varints: gain 7 is written
    // as 10 07.
    static constexpr std::tuple FIELDS{
        enum_field(&M::freq, 1, "freq", "freq", ecp::EEG_SAMPLE_RATE),
        enum_field(&M::gain, 2, "gain", "gain", ecp::EEG_SIGNAL_GAIN),
        enum_field(&M::source, 3, "source", "source", ecp::EEG_SIGNAL_SOURCE),
    };
};

template <>
struct MessageInfo<ecp::EegLeadOffConfig> {
    using M = ecp::EegLeadOffConfig;
    ZE_PROTO_NAMES(EegLeadOffConfig);
    // The first three entries each use a lead-off enumeration of their own; the last two share
    // theirs with EegConfig.
    static constexpr std::tuple FIELDS{
        enum_field(&M::chip, 1, "chip", "chip", ecp::LEAD_OFF_CHIP),
        enum_field(&M::ac_freq, 2, "ac_freq", "acFreq", ecp::LEAD_OFF_FREQ),
        enum_field(&M::current, 3, "current", "current", ecp::LEAD_OFF_CURRENT),
        enum_field(&M::freq, 4, "freq", "freq", ecp::EEG_SAMPLE_RATE),
        enum_field(&M::gain, 5, "gain", "gain", ecp::EEG_SIGNAL_GAIN),
    };
};

template <>
struct MessageInfo<ecp::EegSample> {
    using M = ecp::EegSample;
    ZE_PROTO_NAMES(EegSample);
    // If the same sample occurs twice in a payload, its fields merge: the later data replaces the
    // earlier, and a timestamp that the second leaves out is kept from the first.
    static constexpr std::tuple FIELDS{
        field(&M::timestamp, 1, "timestamp", "timestamp"),
        field(&M::data, 2, "data", "data"),
    };
};

template <>
struct MessageInfo<ecp::EegData> {
    using M = ecp::EegData;
    ZE_PROTO_NAMES(EegData);
    // The digit follows an underscore in the label but not in the JSON key: sample_1 and sample1.
    static constexpr std::tuple FIELDS{
        field(&M::sample_1, 1, "sample_1", "sample1"),
        field(&M::sample_2, 2, "sample_2", "sample2"),
        field(&M::sample_3, 3, "sample_3", "sample3"),
        field(&M::sample_4, 4, "sample_4", "sample4"),
        enum_field(&M::lead_off_chip, 5, "lead_off_chip", "leadOffChip", ecp::LEAD_OFF_CHIP),
        enum_field(&M::freq, 6, "freq", "freq", ecp::EEG_SAMPLE_RATE),
        enum_field(&M::gain, 7, "gain", "gain", ecp::EEG_SIGNAL_GAIN),
    };
};

template <>
struct MessageInfo<ecp::EegAcqRequest> {
    using M = ecp::EegAcqRequest;
    ZE_PROTO_NAMES(EegAcqRequest);
    // Number 1 is not used here either. The mode is a varint between length-delimited neighbours,
    // so a sender that wrapped it in a message would fail the wire type check.
    static constexpr std::tuple FIELDS{
        field(&M::config, 2, "config", "config"),
        field(&M::lead_off, 3, "lead_off", "leadOff"),
        field(&M::config_req, 4, "config_req", "configReq"),
        field(&M::lead_off_req, 5, "lead_off_req", "leadOffReq"),
        field(&M::enable, 6, "enable", "enable"),
        enum_field(&M::mode, 7, "mode", "mode", ecp::EEG_MODE),
        field(&M::mode_req, 8, "mode_req", "modeReq"),
    };
};

template <>
struct MessageInfo<ecp::EegAcqResponse> {
    using M = ecp::EegAcqResponse;
    ZE_PROTO_NAMES(EegAcqResponse);
    // `lead_off` is number 3 in both directions, while `config` and `mode` have different numbers
    // in the request.
    static constexpr std::tuple FIELDS{
        field(&M::config, 1, "config", "config"),
        field(&M::data, 2, "data", "data"),
        field(&M::lead_off, 3, "lead_off", "leadOff"),
        enum_field(&M::mode, 4, "mode", "mode", ecp::EEG_MODE),
    };
};

template <>
struct MessageInfo<ecp::DeviceInfo> {
    using M = ecp::DeviceInfo;
    ZE_PROTO_NAMES(DeviceInfo);
    static constexpr std::tuple FIELDS{
        field(&M::model, 1, "model", "model"),
        field(&M::sn, 2, "sn", "sn"),
        field(&M::mac, 3, "mac", "mac"),
        field(&M::hw_version, 4, "hw_version", "hwVersion"),
        field(&M::fw_version, 5, "fw_version", "fwVersion"),
    };
};

template <>
struct MessageInfo<ecp::DeviceInfoConfig> {
    using M = ecp::DeviceInfoConfig;
    ZE_PROTO_NAMES(DeviceInfoConfig);
    // Numbers 1 to 3 must stay equal to those of DeviceInfo for the two to remain readable as each
    // other.
    static constexpr std::tuple FIELDS{
        field(&M::model, 1, "model", "model"),
        field(&M::sn, 2, "sn", "sn"),
        field(&M::mac, 3, "mac", "mac"),
    };
};

template <>
struct MessageInfo<ecp::WpaConfig> {
    using M = ecp::WpaConfig;
    ZE_PROTO_NAMES(WpaConfig);
    static constexpr std::tuple FIELDS{
        enum_field(&M::security, 1, "security", "security", ecp::WIFI_SECURITY),
        field(&M::ssid, 2, "ssid", "ssid"),
        secret_field(&M::password, 3, "password", "password"),
    };
};

template <>
struct MessageInfo<ecp::WiFiConfig> {
    using M = ecp::WiFiConfig;
    ZE_PROTO_NAMES(WiFiConfig);
    // The JSON key band40mhz has no capital, since a digit follows the underscore.
    static constexpr std::tuple FIELDS{
        field(&M::band_40mhz, 1, "band_40mhz", "band40mhz"),
        field(&M::wpa_config, 2, "wpa_config", "wpaConfig"),
    };
};

template <>
struct MessageInfo<ecp::OtaData> {
    using M = ecp::OtaData;
    ZE_PROTO_NAMES(OtaData);
    // `finished` is written only when true, as 18 01; its absence reads as false.
    static constexpr std::tuple FIELDS{
        field(&M::offset, 1, "offset", "offset"),
        field(&M::data, 2, "data", "data"),
        field(&M::finished, 3, "finished", "finished"),
    };
};

template <>
struct MessageInfo<ecp::OtaConfig> {
    using M = ecp::OtaConfig;
    ZE_PROTO_NAMES(OtaConfig);
    // `ota_data` is optional, so a command can travel without a block of data.
    static constexpr std::tuple FIELDS{
        enum_field(&M::cmd, 1, "cmd", "cmd", ecp::OTA_CMD),
        field(&M::ota_data, 2, "ota_data", "otaData"),
        field(&M::file_size, 3, "file_size", "fileSize"),
        field(&M::file_md5, 4, "file_md5", "fileMd5"),
        field(&M::file_sha256, 5, "file_sha256", "fileSha256"),
    };
};

template <>
struct MessageInfo<ecp::OtaConfigResp> {
    using M = ecp::OtaConfigResp;
    ZE_PROTO_NAMES(OtaConfigResp);
    // The offset is number 2 here and 1 in OtaData.
    static constexpr std::tuple FIELDS{
        enum_field(&M::state, 1, "state", "state", ecp::OTA_STATE),
        field(&M::offset, 2, "offset", "offset"),
    };
};

template <>
struct MessageInfo<ecp::AppMain> {
    using M = ecp::AppMain;
    ZE_PROTO_NAMES(AppMain);
    // Number 2 is skipped; MainApp uses it for its error code. The eeg, imu and OTA sections have
    // numbers 3 to 5 in both directions, but with different message types, and the payload does
    // not say which type it holds.
    static constexpr std::tuple FIELDS{
        field(&M::msg_id, 1, "msg_id", "msgId"),
        field(&M::eeg, 3, "eeg", "eeg"),
        field(&M::imu, 4, "imu", "imu"),
        field(&M::ota_cfg, 5, "ota_cfg", "otaCfg"),
        field(&M::device_info_req, 6, "device_info_req", "deviceInfoReq"),
    };
};

template <>
struct MessageInfo<ecp::MainApp> {
    using M = ecp::MainApp;
    ZE_PROTO_NAMES(MainApp);
    // The deepest nesting in the schema starts from here and from AppMain: imu, config, correction
    // and a vector, four levels below the top and far from the decoder's limit of 100.
    static constexpr std::tuple FIELDS{
        field(&M::msg_id, 1, "msg_id", "msgId"),
        enum_field(&M::err, 2, "err", "err", ecp::CONFIG_ERR),
        field(&M::eeg, 3, "eeg", "eeg"),
        field(&M::imu, 4, "imu", "imu"),
        field(&M::ota_resp, 5, "ota_resp", "otaResp"),
        field(&M::device_info, 6, "device_info", "deviceInfo"),
    };
};

template <>
struct MessageInfo<ecp::AppBle> {
    using M = ecp::AppBle;
    ZE_PROTO_NAMES(AppBle);
    // As in AppMain, number 2 is not used. Sections 3 and 4 match BleApp, but 5 does not: there it
    // is a status code, so an AppBle payload with `ota_cfg` fails as BleApp with a wire type
    // error.
    static constexpr std::tuple FIELDS{
        field(&M::msg_id, 1, "msg_id", "msgId"),
        field(&M::device_info, 3, "device_info", "deviceInfo"),
        field(&M::wifi_config, 4, "wifi_config", "wifiConfig"),
        field(&M::ota_cfg, 5, "ota_cfg", "otaCfg"),
        field(&M::device_info_req, 6, "device_info_req", "deviceInfoReq"),
        field(&M::wifi_config_req, 7, "wifi_config_req", "wifiConfigReq"),
        field(&M::wifi_status_req, 8, "wifi_status_req", "wifiStatusReq"),
    };
};

template <>
struct MessageInfo<ecp::BleApp> {
    using M = ecp::BleApp;
    ZE_PROTO_NAMES(BleApp);
    // The OTA reply is number 6 here but 5 in MainApp, because `wifi_status` takes 5.
    static constexpr std::tuple FIELDS{
        field(&M::msg_id, 1, "msg_id", "msgId"),
        enum_field(&M::error, 2, "error", "error", ecp::CONFIG_ERR),
        field(&M::device_info, 3, "device_info", "deviceInfo"),
        field(&M::wifi_config, 4, "wifi_config", "wifiConfig"),
        enum_field(&M::wifi_status, 5, "wifi_status", "wifiStatus", ecp::WIFI_STATE),
        field(&M::ota_resp, 6, "ota_resp", "otaResp"),
    };
};

}  // namespace ze_zidev_ivo::proto

#undef ZE_PROTO_NAMES
