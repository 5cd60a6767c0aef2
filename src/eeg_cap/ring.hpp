// A growable FIFO ring whose slots are reused, so entries that own buffers (the EEG packets)
// keep their capacity and steady-state appends allocate nothing.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace ze_zidev_ivo::eeg_cap {

template <typename T>
class Ring {
public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // i = 0 is the oldest entry.
    T& operator[](std::size_t i) noexcept { return slots_[wrap(head_ + i)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[wrap(head_ + i)]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    // A slot at the back, holding whatever an earlier entry left there; the caller overwrites it.
    T& push_slot() {
        if (size_ == slots_.size()) {
            grow();
        }
        ++size_;
        return back();
    }

    void drop_front(std::size_t n) noexcept {
        if (n >= size_) {
            clear();
            return;
        }
        head_ = wrap(head_ + n);
        size_ -= n;
    }

    // Removes the newest n entries (n <= size).
    void drop_back(std::size_t n) noexcept { size_ -= n; }

    void clear() noexcept {
        head_ = 0;
        size_ = 0;
    }

private:
    std::size_t wrap(std::size_t i) const noexcept { return i < slots_.size() ? i : i - slots_.size(); }

    void grow() {
        std::vector<T> next(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) {
            next[i] = std::move((*this)[i]);
        }
        slots_ = std::move(next);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace ze_zidev_ivo::eeg_cap
