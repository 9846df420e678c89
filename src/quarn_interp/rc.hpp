// Rc<T>: the shared ownership of runtime values (cells, closures, buffers, containers).
//
// One allocation holds the count and the value together, and a handle is one pointer. The count
// is a plain integer: values belong to the one thread that runs a program, so nothing here is
// atomic (std::shared_ptr switches to atomic counts as soon as the process has started a
// thread, which every front-end request does).
//
// Dropping the last handle of a long chain (a linked list of a million enum values, a list
// nested a million deep) must not recurse once per link. While a value of type T is being
// destroyed, further T values whose count reaches zero are queued on a per-thread list, linked
// through their own (now unused) count field, and destroyed one after another by the outermost
// drop. The recursion depth of a drop is therefore bounded by the number of distinct types
// involved, not by the length of the chain.
//
// A handle may be null: default-constructed or moved from. Dereferencing a null handle is a
// broken invariant of the caller.
//
// Reference cycles (a cell whose value borrows the cell itself) are never collected, as with any
// plain reference count; they live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quarn_interp {

template <class T>
class Rc {
    struct Node {
        union {
            std::size_t count;  // while alive
            Node* next;         // while queued for destruction
        };
        T value;

        template <class... Args>
        explicit Node(Args&&... args) : count(1), value(std::forward<Args>(args)...) {}
    };

public:
    using element_type = T;

    Rc() noexcept = default;

    // A new value with one handle: Rc<Cell>::make(args...).
    template <class... Args>
    static Rc make(Args&&... args) {
        return Rc(new Node(std::forward<Args>(args)...));
    }

    Rc(const Rc& other) noexcept : node_(other.node_) {
        if (node_) ++node_->count;
    }
    Rc(Rc&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Rc& operator=(const Rc& other) noexcept {
        Rc(other).swap(*this);
        return *this;
    }
    Rc& operator=(Rc&& other) noexcept {
        Rc(std::move(other)).swap(*this);
        return *this;
    }
    ~Rc() {
        if (node_) release(node_);
    }

    void swap(Rc& other) noexcept { std::swap(node_, other.node_); }
    void reset() noexcept { Rc().swap(*this); }

    // The value is shared: every handle sees (and may change) the same T.
    T& operator*() const noexcept { return node_->value; }
    T* operator->() const noexcept { return &node_->value; }
    T* get() const noexcept { return node_ ? &node_->value : nullptr; }
    explicit operator bool() const noexcept { return node_ != nullptr; }

    // Number of handles to this value; 0 for a null handle.
    std::size_t use_count() const noexcept { return node_ ? node_->count : 0; }
    bool unique() const noexcept { return node_ && node_->count == 1; }

    // The value's identity, for memo tables keyed by "this very cell".
    const void* identity() const noexcept { return node_; }
    friend bool same(const Rc& a, const Rc& b) noexcept { return a.node_ == b.node_; }

    // Copy on write: makes this handle the only one of its value (copying the value when it is
    // shared) and returns it for changing. Other handles keep the value as it was.
    T& unshare()
        requires std::is_copy_constructible_v<T>
    {
        if (node_->count != 1) *this = make(std::as_const(node_->value));
        return node_->value;
    }

private:
    explicit Rc(Node* node) noexcept : node_(node) {}

    static void release(Node* node) noexcept {
        if (--node->count == 0) destroy(node);
    }

    [[gnu::noinline]] static void destroy(Node* node) noexcept {
        if (dropping_) {
            node->next = pending_;
            pending_ = node;
            return;
        }
        dropping_ = true;
        delete node;
        while (pending_ != nullptr) {
            Node* next = pending_;
            pending_ = next->next;
            delete next;
        }
        dropping_ = false;
    }

    static inline constinit thread_local bool dropping_ = false;
    static inline constinit thread_local Node* pending_ = nullptr;

    Node* node_ = nullptr;
};

}  // namespace quarn_interp
