// OutOfLine<T>: one pointer holding a rarely used, possibly large operand of an instruction (a
// list of type arguments, match targets, captures, format parts, place projections), so that
// instructions stay small and the frequent ones keep all of their operands inline.
//
// It behaves like a T held by value: copying copies the T deeply, comparing compares the values,
// destroying frees it. The default value of T (an empty list, a default record) is held without
// any allocation: a null pointer stands for it, so the many instructions whose list is empty cost
// nothing extra. Reading a null holder yields a shared, never-changing default T.
#pragma once

#include <type_traits>
#include <utility>

namespace quarn_bytecode::canonical {

template <class T>
class OutOfLine {
public:
    OutOfLine() noexcept = default;
    OutOfLine(T value) {  // NOLINT: implicit like a value member
        if (!is_default(value)) ptr_ = new T(std::move(value));
    }
    OutOfLine(const OutOfLine& other) : ptr_(other.ptr_ ? new T(*other.ptr_) : nullptr) {}
    OutOfLine(OutOfLine&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    OutOfLine& operator=(const OutOfLine& other) {
        if (this != &other) OutOfLine(other).swap(*this);
        return *this;
    }
    OutOfLine& operator=(OutOfLine&& other) noexcept {
        OutOfLine(std::move(other)).swap(*this);
        return *this;
    }
    ~OutOfLine() { delete ptr_; }

    void swap(OutOfLine& other) noexcept { std::swap(ptr_, other.ptr_); }

    const T& get() const noexcept { return ptr_ ? *ptr_ : default_value(); }
    const T& operator*() const noexcept { return get(); }
    const T* operator->() const noexcept { return &get(); }

    // The value for changing in place; allocates it first when this holder has the default.
    T& mutate() {
        if (!ptr_) ptr_ = new T();
        return *ptr_;
    }

    // Moves the value out, leaving the default behind: how an executor turns an operand that it
    // owns (a copied instruction) into the value it builds, without copying it again.
    T take() {
        if (!ptr_) return T();
        T value = std::move(*ptr_);
        delete std::exchange(ptr_, nullptr);
        return value;
    }

    // True when nothing is allocated (the holder has the default value or was moved from).
    bool holds_default() const noexcept { return ptr_ == nullptr; }

    friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return a.get() == b.get(); }

private:
    static const T& default_value() noexcept {
        static const T value{};
        return value;
    }
    static bool is_default(const T& value) {
        if constexpr (requires { value.empty(); }) {
            return value.empty();
        } else {
            return false;
        }
    }

    T* ptr_ = nullptr;
};

}  // namespace quarn_bytecode::canonical
