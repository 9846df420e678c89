// ValueStack: the machine's operand stack, a growable array of values with the top at the end.
// It behaves like a std::vector<VmValue> for what the machine needs, but its push and pop are
// always inlined into the main loop, and growing (the rare case) is kept out of line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "quarn_vm/value.hpp"

namespace quarn_vm::canonical {

class ValueStack {
public:
    using iterator = VmValue*;
    using const_iterator = const VmValue*;

    ValueStack() noexcept = default;
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    ValueStack(ValueStack&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ValueStack& operator=(ValueStack&& other) noexcept {
        ValueStack old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    ~ValueStack() {
        clear();
        ::operator delete(data_);
    }

    [[gnu::always_inline]] void push_back(VmValue&& value) {
        if (size_ == capacity_) [[unlikely]]
            grow(size_ + 1);
        std::construct_at(data_ + size_, std::move(value));
        ++size_;
    }
    void push_back(const VmValue& value) {
        VmValue copy(value);
        push_back(std::move(copy));
    }
    // Pushes Unit.
    [[gnu::always_inline]] void emplace_back() { push_back(VmValue()); }

    // Requires a value on the stack.
    [[gnu::always_inline]] void pop_back() noexcept {
        --size_;
        std::destroy_at(data_ + size_);
    }
    VmValue& back() noexcept { return data_[size_ - 1]; }
    const VmValue& back() const noexcept { return data_[size_ - 1]; }
    VmValue& operator[](std::size_t index) noexcept { return data_[index]; }
    const VmValue& operator[](std::size_t index) const noexcept { return data_[index]; }
    VmValue* data() noexcept { return data_; }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }

    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }

    // Drops every value above height `size` (the top first).
    void truncate(std::size_t size) noexcept {
        while (size_ > size) pop_back();
    }
    void clear() noexcept { truncate(0); }
    // Drops the top `count` values (all of them when fewer are there).
    void drop_top(std::size_t count) noexcept { truncate(size_ - std::min(count, size_)); }
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }

    // For the main loop, which keeps the top of the stack in a register: the address one past the
    // top value, the end of the room, and setting the top after values were constructed or
    // destroyed in place below the end of the room.
    VmValue* top() noexcept { return data_ + size_; }
    VmValue* limit() noexcept { return data_ + capacity_; }
    void set_top(VmValue* top) noexcept { size_ = static_cast<std::size_t>(top - data_); }

private:
    [[gnu::cold, gnu::noinline]] void grow(std::size_t needed) {
        std::size_t capacity = capacity_ < 16 ? 32 : capacity_ * 2;
        if (capacity < needed) capacity = needed;
        if (capacity > (std::size_t{1} << 58)) throw std::bad_alloc();
        auto* fresh = static_cast<VmValue*>(::operator new(capacity * sizeof(VmValue)));
        for (std::size_t i = 0; i < size_; ++i) {
            std::construct_at(fresh + i, std::move(data_[i]));
            std::destroy_at(data_ + i);
        }
        ::operator delete(data_);
        data_ = fresh;
        capacity_ = capacity;
    }

    VmValue* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quarn_vm::canonical
