#include "eeg_cap/leadoff.hpp"

#include <cmath>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hook.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "data_handler/filter_kv.hpp"
#include "proto/eeg_cap/eeg_data.hpp"

namespace ze_zidev_ivo::eeg_cap {
namespace {

namespace ecp = eeg_cap_proto;
namespace pe = proto::eeg_cap;

constexpr std::string_view TARGET = "ze_zidev_ivo::eeg_cap::data";
constexpr double SQRT_2 = 1.4142135623730951;
// Lead-off samples are decoded at unit gain, so the values are microvolts at the electrode.
constexpr std::int32_t LEAD_OFF_GAIN = 1;
constexpr std::uint8_t FIRST_CHIP = 1;
constexpr std::array<std::string_view, IMP_CHIPS + 1> CHIP_NAMES{"None", "Chip1", "Chip2", "Chip3", "Chip4"};
// By LeadOffCurrent code: None, Cur6nA, Cur24nA, Cur6uA, Cur24uA.
constexpr std::array<double, 5> CURRENT_UA{0.006, 0.006, 0.024, 6.0, 24.0};

// The packets of one chip window, oldest first, in one flat byte block. Windows trade storage
// with the computation (see handle_impedance_data), so steady operation allocates nothing.
struct PacketWindow {
    struct Entry {
        std::uint32_t seq_num;
        std::size_t offset;
        std::size_t len;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Entry> entries;

    std::size_t size() const noexcept { return entries.size(); }
    void clear() noexcept {
        bytes.clear();
        entries.clear();
    }
    void append(const ecp::EegSample& s) {
        entries.push_back({s.timestamp, bytes.size(), s.data.size()});
        bytes.insert(bytes.end(), s.data.begin(), s.data.end());
    }
    std::span<const std::uint8_t> data(const Entry& e) const noexcept { return {bytes.data() + e.offset, e.len}; }
};

struct ChipWindow {
    explicit ChipWindow(base::LockRank rank) : mutex(rank) {}
    base::ForkMutex mutex;  // guards packets; the windows follow IMPEDANCE_VALUES, in ascending chip order
    PacketWindow packets;
};

struct LeadOffState {
    // Guards chip (LEAD_OFF_CHIP); first in the lead-off order
    base::ForkMutex chip_mutex{base::LockRank::LeadOffChip};
    std::uint8_t chip = FIRST_CHIP;
    // Guards loop_check (LEAD_OFF_LOOP_CHECK); second
    base::ForkMutex loop_mutex{base::LockRank::LeadOffLoopCheck};
    bool loop_check = false;
    // Guards resets_left (IMP_SEQ_RESETS_LEFT); third
    base::ForkMutex resets_mutex{base::LockRank::ImpSeqResetsLeft};
    std::uint64_t resets_left = 1;
    // Guards freq (LEAD_OFF_FREQ); fourth
    base::ForkMutex freq_mutex{base::LockRank::LeadOffFreq};
    std::uint8_t freq = LeadOffSettings{}.freq;
    // Guards current (LEAD_OFF_CURRENT); fifth
    base::ForkMutex current_mutex{base::LockRank::LeadOffCurrent};
    std::uint8_t current = LeadOffSettings{}.current;
    // Guards values (IMPEDANCE_VALUES); sixth
    base::ForkMutex values_mutex{base::LockRank::ImpedanceValues};
    ImpedanceValues values{};
    // IMP_EEG_BUFFER_1 .. _4
    std::array<ChipWindow, IMP_CHIPS> windows{ChipWindow(base::LockRank::ImpEegBuffer1),
                                              ChipWindow(base::LockRank::ImpEegBuffer2),
                                              ChipWindow(base::LockRank::ImpEegBuffer3),
                                              ChipWindow(base::LockRank::ImpEegBuffer4)};
    // Guards sender (LEAD_OFF_CONFIG_SENDER); a leaf, taken alone
    base::ForkMutex sender_mutex{base::LockRank::Leaf};
    std::shared_ptr<LeadOffConfigSender> sender;
};

// Never destroyed: dispatch tasks may still compute while the process exits.
LeadOffState& state() {
    static LeadOffState* s = new LeadOffState;
    return *s;
}

base::Hook<std::remove_pointer_t<ImpDataSink>> IMP_DATA_SINK;
base::Hook<std::remove_pointer_t<ImpDataClear>> IMP_DATA_CLEAR;

template <typename T>
T locked_read(base::ForkMutex& mutex, const T& item) {
    std::lock_guard lock(mutex);
    return item;
}

template <typename T>
void locked_write(base::ForkMutex& mutex, T& item, T value) {
    std::lock_guard lock(mutex);
    item = value;
}

void clear_window(ChipWindow& w) {
    std::lock_guard lock(w.mutex);
    w.packets.clear();
}

double lead_off_current_ua(std::uint8_t current) noexcept {
    // A code without a name counts like None.
    return current < CURRENT_UA.size() ? CURRENT_UA[current] : CURRENT_UA[0];
}

// Peak amplitude (RMS times sqrt 2) in microvolts over the current in microamperes, in kilohms,
// less 10 kOhm; in this order of operations. NaN for an empty column.
float impedance_of(std::span<const double> filtered, std::uint8_t current) noexcept {
    double sum = -0.0;
    for (const double y : filtered) {
        sum += y * y;
    }
    const double n = static_cast<double>(filtered.size());
    const double z = ((std::sqrt(sum / n) * SQRT_2) / lead_off_current_ua(current)) / 1000.0 - 10.0;
    return static_cast<float>(z);
}

// What a full window leaves behind once the lead-off mutexes are released.
struct WindowOutcome {
    std::uint8_t chip;
    bool loop_check;
    std::uint8_t next;
    std::uint8_t freq;
    std::uint8_t current;
};

// Steps up to the chip switch, all under LEAD_OFF_CHIP so that messages of the chip under test are
// taken one at a time and a switch applies to the very next message. Fills `taken` with the window
// and returns true when the window is full.
bool accept_packets(LeadOffState& st, const ecp::EegData& data, PacketWindow& taken, WindowOutcome& out) {
    std::lock_guard chip_lock(st.chip_mutex);
    const auto chip = static_cast<std::uint8_t>(data.lead_off_chip);
    if (chip > IMP_CHIPS || chip != st.chip) {
        return false;
    }
    {
        std::lock_guard resets_lock(st.resets_mutex);
        ChipWindow& w = st.windows[chip - 1];
        std::lock_guard window_lock(w.mutex);
        PacketWindow& packets = w.packets;
        // The device restarted its numbering just after the window began: start the window again,
        // once per start or chip switch.
        if (data.sample_1 && packets.size() == 2 && st.resets_left != 0 &&
            packets.entries.front().seq_num > data.sample_1->timestamp) {
            --st.resets_left;
            packets.clear();
        }
        for (const auto* s : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
            if (*s) {
                packets.append(**s);
            }
        }
        if (packets.size() < IMP_WINDOW_LEN) {
            return false;
        }
        // The window leaves its list; the list keeps `taken`'s emptied storage for the next one.
        taken.clear();
        std::swap(taken, packets);
    }
    out.chip = chip;
    out.loop_check = locked_read(st.loop_mutex, st.loop_check);
    out.next = 0;
    if (out.loop_check) {
        out.next = static_cast<std::uint8_t>((chip & 3u) + 1u);
        st.chip = out.next;
        locked_write(st.resets_mutex, st.resets_left, std::uint64_t{1});
        clear_window(st.windows[out.next - 1]);
    }
    out.freq = locked_read(st.freq_mutex, st.freq);
    out.current = locked_read(st.current_mutex, st.current);
    return true;
}

}  // namespace

void set_imp_data_sink(ImpDataSink sink, ImpDataClear clear) noexcept {
    IMP_DATA_CLEAR.set(clear);
    IMP_DATA_SINK.set(sink);
}

void clear_imp_eeg_buffers() {
    LeadOffState& st = state();
    std::lock_guard lock1(st.windows[0].mutex);
    std::lock_guard lock2(st.windows[1].mutex);
    std::lock_guard lock3(st.windows[2].mutex);
    std::lock_guard lock4(st.windows[3].mutex);
    for (ChipWindow& w : st.windows) {
        w.packets.clear();
    }
}

proto::eeg_cap::EncodeResult begin_lead_off_check(const LeadOffSettings& settings,
                                                  std::shared_ptr<LeadOffConfigSender> sender) {
    LeadOffState& st = state();
    {
        std::lock_guard chip_lock(st.chip_mutex);
        st.chip = FIRST_CHIP;
        locked_write(st.loop_mutex, st.loop_check, settings.loop_check);
        locked_write(st.resets_mutex, st.resets_left, std::uint64_t{1});
        locked_write(st.freq_mutex, st.freq, settings.freq);
        locked_write(st.current_mutex, st.current, settings.current);
        locked_write(st.values_mutex, st.values, ImpedanceValues{});
        clear_imp_eeg_buffers();
    }
    {
        std::lock_guard lock(st.sender_mutex);
        std::swap(st.sender, sender);
    }
    sender.reset();  // the replaced sender (and the link it holds) goes with no lock held
    return pe::encode_leadoff_check(FIRST_CHIP, settings.freq, settings.current);
}

proto::eeg_cap::EncodeResult end_lead_off_check() {
    if (const ImpDataClear clear = IMP_DATA_CLEAR.get()) {
        clear();
    }
    return pe::encode_request(pe::stop_eeg_stream_request());
}

void handle_impedance_data(const ecp::EegData& data) {
    LeadOffState& st = state();
    // The window being computed. Per thread, so concurrent dispatch tasks never share one; its
    // storage goes back to a chip's list at the thread's next full window.
    thread_local PacketWindow taken;
    WindowOutcome w{};
    if (!accept_packets(st, data, taken, w)) {
        return;
    }

    const std::size_t offset = IMP_CHIP_CHANNELS * (w.chip - 1u);
    const std::size_t first = taken.size() - IMP_WINDOW_LEN;  // only the newest 250 count
    ZE_DEBUG(TARGET, "{}, offset:{}, len: {}, seqNum from {} to {}", CHIP_NAMES[w.chip], offset, IMP_WINDOW_LEN,
             taken.entries[first].seq_num, taken.entries.back().seq_num);

    std::array<std::array<double, IMP_WINDOW_LEN>, IMP_CHIP_CHANNELS> columns;
    std::size_t n = 0;
    std::array<double, pe::EEG_CHANNELS> decoded;
    for (std::size_t i = first; i < taken.size(); ++i) {
        if (!pe::decode_eeg_packet(taken.data(taken.entries[i]), LEAD_OFF_GAIN, decoded)) {
            continue;  // a packet of the wrong length adds to no column
        }
        for (std::size_t k = 0; k < IMP_CHIP_CHANNELS; ++k) {
            columns[k][n] = decoded[offset + k];
        }
        ++n;
    }
    taken.clear();

    std::array<float, IMP_CHIP_CHANNELS> chip_values;
    for (std::size_t k = 0; k < IMP_CHIP_CHANNELS; ++k) {
        const std::span<double> column(columns[k].data(), n);
        const std::size_t channel = offset + k;
        // The banks' own sections of this channel, continuing from their last use.
        (void)data_handler::remove_env_noise(column, channel);
        (void)data_handler::apply_impendance_filter(column, channel);
        chip_values[k] = impedance_of(column, w.current);
    }

    ImpedanceValues values;
    {
        std::lock_guard lock(st.values_mutex);
        std::copy(chip_values.begin(), chip_values.end(), st.values.begin() + static_cast<std::ptrdiff_t>(offset));
        values = st.values;
    }

    const ImpDataSink sink = IMP_DATA_SINK.get();
    // With no callback a loop goes no further: that is how emptying the slot ends it.
    if (sink == nullptr || !sink(w.chip, values) || !w.loop_check) {
        return;
    }
    std::shared_ptr<LeadOffConfigSender> sender;
    {
        std::lock_guard lock(st.sender_mutex);
        sender = st.sender;
    }
    if (sender) {
        sender->send_lead_off_config(w.next, w.freq, w.current);
    }
}

}  // namespace ze_zidev_ivo::eeg_cap
