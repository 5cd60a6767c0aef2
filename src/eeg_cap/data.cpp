/*
 * Buffers raw EEG samples and IMU rows between the code that receives them and the code that reads
 * them. Stores append at the back and then trim the oldest entries from the front; takes remove
 * the newest from the back and hand them over oldest first. A changed EEG configuration empties
 * the EEG buffer. The limits have their own locks, which a store takes after the buffer's, and
 * decoding waits until the bytes have left the buffer.
 */
#include "eeg_cap/data.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "base/process.hpp"
#include "eeg_cap/ring.hpp"
#include "proto/eeg_cap/eeg_data.hpp"

namespace ze_zidev_ivo::eeg_cap {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";

// EEG and IMU functions share no mutex, so the two streams do not wait for each other.
struct Stores {
    // Guards eeg_config; first of the sample buffers' locks (lock order: runtime/runtime.hpp).
    base::ForkMutex eeg_config_mutex{base::LockRank::EegConfig};
    EegConfigCodes eeg_config;
    // Guards eeg_buffer; after eeg_config_mutex, before eeg_buffer_len_mutex.
    base::ForkMutex eeg_buffer_mutex{base::LockRank::EegBuffer};
    Ring<EegPacket> eeg_buffer;
    // Guards eeg_buffer_len; last in the EEG lock order.
    base::ForkMutex eeg_buffer_len_mutex{base::LockRank::EegBufferLen};
    std::uint64_t eeg_buffer_len = DEFAULT_BUFFER_LEN;
    // Guards imu_buffer; before imu_buffer_len_mutex.
    base::ForkMutex imu_buffer_mutex{base::LockRank::ImuBuffer};
    Ring<ImuRow> imu_buffer;
    // Guards imu_buffer_len.
    base::ForkMutex imu_buffer_len_mutex{base::LockRank::ImuBufferLen};
    std::uint64_t imu_buffer_len = DEFAULT_BUFFER_LEN;
};

// Never destroyed: run-time threads may still store while the process exits.
Stores& stores() {
    static Stores* s = new Stores;
    return *s;
}

// The caller holds the locks of both the ring and its limit. With 1003 entries and a limit of 1000
// the oldest 3 go; a limit of 0 empties the ring. The cast loses nothing, as limit is below size()
// there.
template <typename T>
void trim(Ring<T>& ring, std::uint64_t limit) noexcept {
    if (ring.size() > limit) {
        ring.drop_front(ring.size() - static_cast<std::size_t>(limit));
    }
}

// Both fields are overwritten, so whatever the slot held before does not matter.
void append_packet(Ring<EegPacket>& ring, const SampleView& s) {
    EegPacket& slot = ring.push_slot();
    slot.data.assign(s.data.begin(), s.data.end());
    slot.seq_num = s.timestamp;
}

}  // namespace

// Only records the limit. Lowering it from 1000 to 200 leaves the stored packets alone until the
// next store trims them.
void set_eeg_buffer_len(std::uint64_t len) {
    Stores& st = stores();
    std::lock_guard lock(st.eeg_buffer_len_mutex);
    st.eeg_buffer_len = len;
}

void set_imu_buffer_len(std::uint64_t len) {
    Stores& st = stores();
    std::lock_guard lock(st.imu_buffer_len_mutex);
    st.imu_buffer_len = len;
}

std::uint64_t eeg_buffer_len() {
    Stores& st = stores();
    std::lock_guard lock(st.eeg_buffer_len_mutex);
    return st.eeg_buffer_len;
}

std::uint64_t imu_buffer_len() {
    Stores& st = stores();
    std::lock_guard lock(st.imu_buffer_len_mutex);
    return st.imu_buffer_len;
}

// Takes the buffer's lock itself, so it must not be called with that lock held. Holding the
// configuration lock is fine, as that one comes earlier in the order.
void clear_eeg_buffer() {
    Stores& st = stores();
    std::lock_guard lock(st.eeg_buffer_mutex);
    st.eeg_buffer.clear();
}

void clear_imu_buffer() {
    Stores& st = stores();
    std::lock_guard lock(st.imu_buffer_mutex);
    st.imu_buffer.clear();
}

std::size_t eeg_buffer_size() {
    Stores& st = stores();
    std::lock_guard lock(st.eeg_buffer_mutex);
    return st.eeg_buffer.size();
}

std::size_t imu_buffer_size() {
    Stores& st = stores();
    std::lock_guard lock(st.imu_buffer_mutex);
    return st.imu_buffer.size();
}

EegConfigCodes eeg_config() {
    Stores& st = stores();
    std::lock_guard lock(st.eeg_config_mutex);
    return st.eeg_config;
}

bool update_eeg_config(const EegConfigCodes& codes) {
    Stores& st = stores();
    std::lock_guard config_lock(st.eeg_config_mutex);
    // Repeated reports of the same codes keep the buffered samples. The stored codes start as
    // zeros, so a first report of all zeros counts as unchanged.
    if (st.eeg_config == codes) {
        return false;
    }
    st.eeg_config = codes;
    // Emptied while the new configuration is held, so no sample can slip in between.
    clear_eeg_buffer();
    return true;
}

void store_eeg_samples(const std::optional<SampleView>& first, std::span<const SampleView> rest) {
    enum class Note { None, Break, Milestone };
    // The outcome is noted under the lock and logged after its release; last and seq carry the
    // numbers out.
    Note note = Note::None;
    std::uint32_t last = 0;
    std::uint32_t seq = 0;
    Stores& st = stores();
    {
        std::lock_guard lock(st.eeg_buffer_mutex);
        Ring<EegPacket>& ring = st.eeg_buffer;
        if (first) {
            seq = first->timestamp;
            // With an empty buffer there is nothing to compare with, so the first sample after a
            // clear gives no note.
            if (!ring.empty()) {
                last = ring.back().seq_num;
                // Unsigned arithmetic wraps: after 4294967295 the expected number is 0, which
                // counts as continuous.
                const std::uint32_t next = last + 1u;
                if (next != seq) {
                    // A break is only reported; the sample is stored all the same.
                    note = Note::Break;
                } else if (next % 1000u == 0) {
                    // Reached for example when 1000 follows 999, which gives one progress record
                    // per thousand numbers at most.
                    note = Note::Milestone;
                }
            }
            append_packet(ring, *first);
        }
        for (const SampleView& s : rest) {
            append_packet(ring, s);
        }
        // One trim serves the whole message. The ring may exceed its limit before this, but the
        // buffer's lock hides that from other threads.
        std::lock_guard len_lock(st.eeg_buffer_len_mutex);
        trim(ring, st.eeg_buffer_len);
    }
    if (note == Note::Break) {
        ZE_WARN(TARGET, "EEG SeqNum not continuous: {} -> {}", last, seq);
    } else if (note == Note::Milestone) {
        ZE_INFO(TARGET, "EEG SeqNum: {}", seq);
    }
}

void store_imu_row(const ImuRow& row) {
    Stores& st = stores();
    std::lock_guard lock(st.imu_buffer_mutex);
    st.imu_buffer.push_slot() = row;
    std::lock_guard len_lock(st.imu_buffer_len_mutex);
    trim(st.imu_buffer, st.imu_buffer_len);
}

void store_eeg_data(const eeg_cap_proto::EegData& data) {
    const auto view = [](const eeg_cap_proto::EegSample& s) { return SampleView{s.timestamp, s.data}; };
    // The views point into data and are used only during this call; the store copies the bytes.
    std::array<SampleView, 3> rest;
    std::size_t n = 0;
    for (const auto* s : {&data.sample_2, &data.sample_3, &data.sample_4}) {
        if (*s) {
            // Present samples are packed without gaps: if sample_3 is absent, rest holds samples 2
            // and 4 and n is 2.
            rest[n++] = view(**s);
        }
    }
    std::optional<SampleView> first;
    if (data.sample_1) {
        first = view(*data.sample_1);
    }
    store_eeg_samples(first, std::span<const SampleView>(rest.data(), n));
}

// len is both the write index and the final count. An absent vector leaves no gap: with accel and
// mag alone the row has 7 values and mag sits at 4..6, so the row itself does not tell which
// vector is missing. As a float, a timestamp above 16777216 may be rounded.
ImuRow imu_row_of(const eeg_cap_proto::ImuData& data) noexcept {
    ImuRow row;
    row.values[row.len++] = static_cast<float>(data.timestamp);
    for (const auto* v : {&data.accel, &data.gyro, &data.mag}) {
        if (*v) {
            row.values[row.len++] = (*v)->cord_x;
            row.values[row.len++] = (*v)->cord_y;
            row.values[row.len++] = (*v)->cord_z;
        }
    }
    return row;
}

void store_imu_data(const eeg_cap_proto::ImuData& data) { store_imu_row(imu_row_of(data)); }

// Works in two passes under one lock: the first adds up the lengths so the block is sized once,
// the second copies and records offsets. With 5 packets and take = 2, start is 3; lengths of 3 and
// 5 bytes give offsets 0 and 3.
EegTake take_eeg_packets(std::uint64_t take, bool clean) {
    EegTake out;
    Stores& st = stores();
    std::lock_guard lock(st.eeg_buffer_mutex);
    Ring<EegPacket>& ring = st.eeg_buffer;
    // The minimum is taken in 64 bits before narrowing, so a huge take simply means the whole
    // buffer.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(take, ring.size()));
    const std::size_t start = ring.size() - n;
    std::size_t total = 0;
    for (std::size_t i = start; i < ring.size(); ++i) {
        total += ring[i].data.size();
    }
    out.bytes.resize(total);
    out.entries.reserve(n);
    std::size_t offset = 0;
    for (std::size_t i = start; i < ring.size(); ++i) {
        const EegPacket& p = ring[i];
        std::copy(p.data.begin(), p.data.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        out.entries.push_back({p.seq_num, offset, p.data.size()});
        offset += p.data.size();
    }
    // Clearing also discards older packets that were not returned; otherwise those stay for a
    // later take.
    if (clean) {
        ring.clear();
    } else {
        ring.drop_back(n);
    }
    return out;
}

std::vector<ImuRow> take_imu_rows(std::uint64_t take, bool clean) {
    Stores& st = stores();
    std::lock_guard lock(st.imu_buffer_mutex);
    Ring<ImuRow>& ring = st.imu_buffer;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(take, ring.size()));
    std::vector<ImuRow> out;
    out.reserve(n);
    // For 5 rows and take = 2 this copies indices 3 and 4, the same two that drop_back removes
    // when clean is false.
    for (std::size_t i = ring.size() - n; i < ring.size(); ++i) {
        out.push_back(ring[i]);
    }
    if (clean) {
        ring.clear();
    } else {
        ring.drop_back(n);
    }
    return out;
}

EegRows take_eeg_rows(std::uint64_t take, bool clean) {
    // Read before the take and never together with the buffer's lock.
    const std::int32_t gain = eeg_config().gain;
    return EegRows{take_eeg_packets(take, clean), gain};
}

// row must be below size(), as the index is not checked. The bytes belong to taken, so decoding
// needs no lock and can be repeated.
bool EegRows::values(std::size_t row, std::span<double, proto::eeg_cap::EEG_CHANNELS> out) const noexcept {
    return proto::eeg_cap::decode_eeg_packet(taken.data(taken.entries[row]), gain, out);
}

}  // namespace ze_zidev_ivo::eeg_cap
