// Box<T>: the owning pointer that breaks recursion in value trees (an expression inside an
// expression, a type inside a type). It behaves like a T held by value: copying a Box copies the
// pointee deeply, comparing two Boxes compares the pointees, and destroying it destroys the
// pointee. T may be incomplete where the Box member is declared; it must be complete wherever
// the Box is constructed, copied or destroyed.
//
// A Box is never empty except after it has been moved from; a moved-from Box may only be
// assigned to, copied (giving another empty Box) or destroyed.
#pragma once

#include <type_traits>
#include <utility>

namespace quarn_support {

template <class T>
class Box {
public:
    // A default Box holds a default T, so that records containing Boxes stay default-constructible.
    Box() : ptr_(new T()) {}
    Box(const T& value) : ptr_(new T(value)) {}             // NOLINT: implicit like a value member
    Box(T&& value) : ptr_(new T(std::move(value))) {}       // NOLINT: implicit like a value member
    Box(const Box& other) : ptr_(other.ptr_ ? new T(*other.ptr_) : nullptr) {}
    Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    // Anything that converts to T converts to a Box of it, so that nested payloads can be
    // written directly: BinaryExpr{IntLitExpr{...}, ...}.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Box> &&
                 !std::is_same_v<std::remove_cvref_t<U>, T> && std::is_convertible_v<U, T>)
    Box(U&& value) : ptr_(new T(std::forward<U>(value))) {}  // NOLINT: implicit by design

    Box& operator=(const Box& other) {
        if (this != &other) {
            T* copy = other.ptr_ ? new T(*other.ptr_) : nullptr;
            delete ptr_;
            ptr_ = copy;
        }
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        if (this != &other) {
            delete ptr_;
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    // Assigns a new pointee value through the existing allocation. The value is converted to
    // a T first, because it may refer to a part of the current pointee.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && std::is_convertible_v<U, T>)
    Box& operator=(U&& value) {
        T replacement(std::forward<U>(value));
        if (ptr_) {
            *ptr_ = std::move(replacement);
        } else {
            ptr_ = new T(std::move(replacement));
        }
        return *this;
    }

    ~Box() { delete ptr_; }

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_; }
    const T* operator->() const { return ptr_; }
    T* get() { return ptr_; }
    const T* get() const { return ptr_; }

    // Structural comparison of the pointees; only usable where T itself has operator==.
    friend bool operator==(const Box& a, const Box& b) {
        if (!a.ptr_ || !b.ptr_) {
            return a.ptr_ == b.ptr_;
        }
        return *a.ptr_ == *b.ptr_;
    }

private:
    T* ptr_;
};

template <class T, class... Args>
Box<T> make_box(Args&&... args) {
    return Box<T>(T(std::forward<Args>(args)...));
}

}  // namespace quarn_support
