// Bytes: the value of a byte-string field. It owns its bytes, except in a message decoded in
// place inside a published item, where it refers into the payload copy that the item keeps (so a
// frame's sample blocks cost no allocation each). Copying always gives an owning copy, and any
// change first makes the bytes its own, so a message copied out of an item stands alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace ze_zidev_ivo::proto {

class Bytes {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    Bytes() = default;
    Bytes(std::initializer_list<std::uint8_t> bytes) : own_(bytes) { adopt(); }
    Bytes(const std::vector<std::uint8_t>& bytes) : own_(bytes) { adopt(); }
    Bytes(std::vector<std::uint8_t>&& bytes) noexcept : own_(std::move(bytes)) { adopt(); }
    explicit Bytes(std::size_t n, std::uint8_t value = 0) : own_(n, value) { adopt(); }
    explicit Bytes(std::span<const std::uint8_t> bytes) : own_(bytes.begin(), bytes.end()) { adopt(); }
    template <std::input_iterator It>
    Bytes(It first, It last) : own_(first, last) {
        adopt();
    }

    // Refers to `bytes`, which must outlive this value and every move of it.
    static Bytes view_of(std::span<const std::uint8_t> bytes) noexcept {
        Bytes b;
        b.p_ = bytes.data();
        b.n_ = bytes.size();
        b.view_ = true;
        return b;
    }

    Bytes(const Bytes& other) : own_(other.begin(), other.end()) { adopt(); }
    Bytes(Bytes&& other) noexcept : own_(std::move(other.own_)), p_(other.p_), n_(other.n_), view_(other.view_) {
        if (!view_) {
            adopt();
        }
        other.reset();
    }
    Bytes& operator=(const Bytes& other) {
        if (this != &other) {
            own_.assign(other.begin(), other.end());
            adopt();
        }
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            own_ = std::move(other.own_);
            p_ = other.p_;
            n_ = other.n_;
            view_ = other.view_;
            if (!view_) {
                adopt();
            }
            other.reset();
        }
        return *this;
    }
    ~Bytes() = default;

    const std::uint8_t* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    const_iterator begin() const noexcept { return p_; }
    const_iterator end() const noexcept { return p_ + n_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return p_[i]; }
    operator std::span<const std::uint8_t>() const noexcept { return {p_, n_}; }
    // Whether the bytes belong to someone else (a published item's payload).
    bool is_view() const noexcept { return view_; }

    // Changes make the bytes this value's own first.
    std::uint8_t* data() { return own().data(); }
    iterator begin() { return own().data(); }
    iterator end() { return own().data() + n_; }
    std::uint8_t& operator[](std::size_t i) { return own()[i]; }
    void resize(std::size_t n) {
        own().resize(n);
        adopt();
    }
    void assign(const std::uint8_t* first, const std::uint8_t* last) {
        own_.assign(first, last);
        adopt();
    }
    void push_back(std::uint8_t b) {
        own().push_back(b);
        adopt();
    }
    void clear() noexcept {
        own_.clear();
        adopt();
    }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const Bytes& a, const std::vector<std::uint8_t>& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void adopt() noexcept {
        p_ = own_.data();
        n_ = own_.size();
        view_ = false;
    }
    void reset() noexcept {
        own_.clear();
        adopt();
    }
    std::vector<std::uint8_t>& own() {
        if (view_) {
            own_.assign(p_, p_ + n_);
            adopt();
        }
        return own_;
    }

    std::vector<std::uint8_t> own_;
    const std::uint8_t* p_ = nullptr;
    std::size_t n_ = 0;
    bool view_ = false;
};

}  // namespace ze_zidev_ivo::proto
