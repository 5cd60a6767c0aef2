// Process-wide sample stores of the data path: the EEG buffer (with the continuity check of the
// sequence numbers), the IMU buffer, their limits and the EEG configuration reported by the device.
//
// Lock order: EEG_CONFIG, EEG_BUFFER, EEG_BUFFER_LEN; IMU_BUFFER, IMU_BUFFER_LEN. No lock of these
// is held while a record is emitted or the interpreter lock is taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/eeg_cap/eeg_data.hpp"
#include "proto/schema/eeg_cap_proto.hpp"

namespace ze_zidev_ivo::eeg_cap {

inline constexpr std::uint64_t DEFAULT_BUFFER_LEN = 1000;

// One raw EEG sample as stored: the sample's bytes and its sequence number (its timestamp).
struct EegPacket {
    std::vector<std::uint8_t> data;
    std::uint32_t seq_num = 0;
};

struct EegConfigCodes {
    std::int32_t freq = 0;
    std::int32_t gain = 0;
    std::int32_t source = 0;
    bool operator==(const EegConfigCodes&) const = default;
};

// A sample handed to the store; the bytes are copied.
struct SampleView {
    std::uint32_t timestamp = 0;
    std::span<const std::uint8_t> data;
};

// Newest entries taken out of the EEG buffer, oldest first, in one flat byte block.
struct EegTake {
    struct Entry {
        std::uint32_t seq_num;
        std::size_t offset;
        std::size_t len;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Entry> entries;

    std::span<const std::uint8_t> data(const Entry& e) const noexcept {
        return {bytes.data() + e.offset, e.len};
    }
};

// One IMU record as a row: the timestamp as a 32-bit float, then the x, y, z of each vector that
// the record holds (accelerometer, gyroscope, magnetometer), so 1, 4, 7 or 10 values.
struct ImuRow {
    std::array<float, 10> values{};
    std::uint8_t len = 0;
};

void set_eeg_buffer_len(std::uint64_t len);
void set_imu_buffer_len(std::uint64_t len);
std::uint64_t eeg_buffer_len();
std::uint64_t imu_buffer_len();

void clear_eeg_buffer();
void clear_imu_buffer();
std::size_t eeg_buffer_size();
std::size_t imu_buffer_size();

EegConfigCodes eeg_config();
// Stores the codes; when they differ from the stored ones the EEG buffer is emptied too, so samples
// decoded under the old gain never share the buffer with new ones. Returns whether they differed.
bool update_eeg_config(const EegConfigCodes& codes);

// Appends the samples of one message. Only `first` is compared with the newest stored sample (the
// continuity check), then the buffer is trimmed to its limit.
void store_eeg_samples(const std::optional<SampleView>& first, std::span<const SampleView> rest);
void store_imu_row(const ImuRow& row);

// The samples of one EegData (sample_1 checked for continuity) and one IMU record as its row.
void store_eeg_data(const eeg_cap_proto::EegData& data);
ImuRow imu_row_of(const eeg_cap_proto::ImuData& data) noexcept;
void store_imu_data(const eeg_cap_proto::ImuData& data);

// The newest min(take, size) entries, oldest first; `clean` empties the whole buffer, otherwise
// only the taken entries are removed.
EegTake take_eeg_packets(std::uint64_t take, bool clean);
std::vector<ImuRow> take_imu_rows(std::uint64_t take, bool clean);

// What get_eeg_buffer reads: the newest min(take, size) packets, oldest first (`clean` as for
// take_eeg_packets), to be decoded with the gain code stored before the take, which is read apart
// from the buffer's lock.
struct EegRows {
    EegTake taken;
    std::int32_t gain = 0;

    std::size_t size() const noexcept { return taken.entries.size(); }
    std::uint32_t seq_num(std::size_t row) const noexcept { return taken.entries[row].seq_num; }
    // The row's 32 microvolt values, after its sequence number. False for a packet of the wrong
    // length (with its "Invalid data length" record): that row is the sequence number alone.
    bool values(std::size_t row, std::span<double, proto::eeg_cap::EEG_CHANNELS> out) const noexcept;
};

EegRows take_eeg_rows(std::uint64_t take, bool clean);

}  // namespace ze_zidev_ivo::eeg_cap
