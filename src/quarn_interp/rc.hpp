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
//
// Short-lived values (an enum made and matched once per loop turn, its payload cells) would
// otherwise cost a trip through the general allocator each. The storage of a destroyed node goes
// on a small per-thread, per-type spare list (at most kSpareLimit nodes) and the next make() takes
// it from there. A thread's spare nodes are released when the thread ends.
//
// Releasing never allocates, so that a program that has used up its memory can still drop its
// values while the failure unwinds. The thread-end cleanup of a type's spare list is therefore
// arranged on the allocating side, when make() first asks the general allocator for a node of
// that type on a thread (rc_spares::adopt, which needs no memory either); a drop on a thread that
// never made a node of the type frees the node at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quarn_interp {

namespace rc_spares {

// Frees the calling thread's spare nodes of one type; afterwards the type keeps none there.
using Drain = void (*)() noexcept;

// Has `drain` run when the calling thread ends. False when it cannot be arranged (more types
// than the fixed table holds, or the thread-end hook is unavailable): the type then keeps no
// spare nodes on this thread. Allocates nothing.
bool adopt(Drain drain) noexcept;

}  // namespace rc_spares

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
        void* storage = take_spare();
        try {
            return Rc(::new (storage) Node(std::forward<Args>(args)...));
        } catch (...) {
            ::operator delete(storage);
            throw;
        }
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
        dispose(node);
        while (pending_ != nullptr) {
            Node* next = pending_;
            pending_ = next->next;
            dispose(next);
        }
        dropping_ = false;
    }

    // The spare list: raw node storage, linked through its first bytes. Unowned until this thread
    // first allocates a node of this type; Owned once the thread-end drain is arranged (spare
    // nodes are kept); Closed when it could not be, or after the drain (nodes are freed at once).
    struct Spare {
        Spare* next;
    };
    static constexpr std::uint32_t kSpareLimit = 64;
    enum class SpareState : std::uint8_t { Unowned, Owned, Closed };

    static void* take_spare() {
        static_assert(sizeof(Node) >= sizeof(Spare));
        static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (Spare* spare = spare_) [[likely]] {
            spare_ = spare->next;
            --spare_count_;
            return spare;
        }
        if (spare_state_ == SpareState::Unowned) [[unlikely]]
            spare_state_ = rc_spares::adopt(&drain_spares) ? SpareState::Owned : SpareState::Closed;
        return ::operator new(sizeof(Node));
    }

    // Destroys the value of `node` and keeps or frees its storage; allocates nothing.
    static void dispose(Node* node) noexcept {
        node->~Node();
        void* storage = node;
        if (spare_state_ == SpareState::Owned && spare_count_ < kSpareLimit) [[likely]] {
            spare_ = ::new (storage) Spare{spare_};
            ++spare_count_;
            return;
        }
        ::operator delete(storage);
    }

    // The thread-end drain (rc_spares::adopt): frees the spare nodes; later drops free theirs.
    static void drain_spares() noexcept {
        while (spare_ != nullptr) {
            Spare* next = spare_->next;
            ::operator delete(static_cast<void*>(spare_));
            spare_ = next;
        }
        spare_count_ = 0;
        spare_state_ = SpareState::Closed;
    }

    static inline constinit thread_local bool dropping_ = false;
    static inline constinit thread_local Node* pending_ = nullptr;
    static inline constinit thread_local Spare* spare_ = nullptr;
    static inline constinit thread_local std::uint32_t spare_count_ = 0;
    static inline constinit thread_local SpareState spare_state_ = SpareState::Unowned;

    Node* node_ = nullptr;
};

}  // namespace quarn_interp
