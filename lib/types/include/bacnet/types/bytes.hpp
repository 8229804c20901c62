// Byte containers shared by every layer:
//  - Bytes: a reference-counted immutable byte string whose slices share the
//    buffer they were cut from (received datagrams, APDU service data, NPDU
//    payloads, stored segments);
//  - ByteBuffer: the growable buffer encoders append to;
//  - SmallOctets: an octet vector holding up to 6 octets inline (MAC addresses).
#pragma once

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bacnet {

class Bytes {
public:
    Bytes() noexcept = default;

    /// Takes the vector over without copying its octets.
    static Bytes from_vector(std::vector<std::uint8_t>&& octets) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(octets));
        const std::uint8_t* data = owner->data();
        const std::size_t size = owner->size();
        return Bytes(std::move(owner), data, size);
    }
    static Bytes copy_from(std::span<const std::uint8_t> octets) {
        return from_vector(std::vector<std::uint8_t>(octets.begin(), octets.end()));
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const noexcept {
        assert(i < size_);
        return data_[i];
    }

    /// Octets [from, to), sharing this buffer.
    Bytes slice(std::size_t from, std::size_t to) const noexcept {
        assert(from <= to && to <= size_);
        return Bytes(owner_, data_ + from, to - from);
    }
    Bytes slice_from(std::size_t from) const noexcept { return slice(from, size_); }

    /// A slice of this buffer for a span that lies inside it.
    Bytes slice_of(std::span<const std::uint8_t> inner) const noexcept {
        assert(inner.empty() || (inner.data() >= data_ && inner.data() + inner.size() <= data_ + size_));
        if (inner.empty()) return {};
        return Bytes(owner_, inner.data(), inner.size());
    }

    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
        return std::ranges::equal(a.span(), b.span());
    }

private:
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
        : owner_(std::move(owner)), data_(data), size_(size) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { octets_.reserve(capacity); }

    void put_u8(std::uint8_t v) { octets_.push_back(v); }
    void put_u16(std::uint16_t v) { put_be(v, 2); }
    void put_u24(std::uint32_t v) { put_be(v, 3); }
    void put_u32(std::uint32_t v) { put_be(v, 4); }
    void put_u64(std::uint64_t v) { put_be(v, 8); }
    /// The low `count` octets of `v`, most significant first.
    void put_be(std::uint64_t v, std::size_t count) {
        for (std::size_t i = count; i-- > 0;) octets_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void append(std::span<const std::uint8_t> octets) {
        octets_.insert(octets_.end(), octets.begin(), octets.end());
    }

    std::size_t size() const noexcept { return octets_.size(); }
    bool empty() const noexcept { return octets_.empty(); }
    const std::uint8_t* data() const noexcept { return octets_.data(); }
    std::span<const std::uint8_t> span() const noexcept { return octets_; }
    operator std::span<const std::uint8_t>() const noexcept { return octets_; }  // NOLINT
    std::uint8_t& operator[](std::size_t i) noexcept { return octets_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return octets_[i]; }

    void reserve(std::size_t capacity) { octets_.reserve(capacity); }
    void clear() noexcept { octets_.clear(); }
    void truncate(std::size_t size) { octets_.resize(std::min(size, octets_.size())); }

    /// Hands the octets over as a shared immutable byte string, without a copy.
    Bytes freeze() && { return Bytes::from_vector(std::move(octets_)); }
    std::vector<std::uint8_t> take() && { return std::move(octets_); }

private:
    std::vector<std::uint8_t> octets_;
};

/// Octets that usually fit in 6 (BACnet/IPv4 and virtual MAC addresses) but
/// may be longer; NPDU addresses carry up to 255.
using SmallOctets = boost::container::small_vector<std::uint8_t, 6>;

}  // namespace bacnet
