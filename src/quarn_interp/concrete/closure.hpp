// ConcreteClosure: what a closure value holds. Every copy of the value shares one closure.
#pragma once

#include <vector>

#include "quarn_hir/executable/hir.hpp"
#include "quarn_interp/concrete/value.hpp"
#include "quarn_interp/rc.hpp"

namespace quarn_interp::concrete {

using quarn_hir::executable::HirLocal;
using quarn_hir::executable::HirStatement;
using quarn_hir::executable::LocalId;

// The parameters and body of a closure, copied from the closure expression. They never change
// once made, so every closure made from one expression (and every deep copy of a closure) may
// share one ClosureCode instead of copying the statements again.
struct ClosureCode {
    std::vector<HirLocal> params;
    std::vector<HirStatement> body;
    // The code that drops the values the closure owns, run over its captures when the closure
    // dies (no parameters); null when it owns none with a drop.
    Rc<const ClosureCode> drops;
    // The closure expression of the analysis the code was copied from. Only compared, never
    // read through: a session kept across analyses tells by it which expression made a closure.
    const quarn_hir::executable::HirExprKind::Closure* expression = nullptr;
};

// The code of closures made from `expression`.
inline Rc<const ClosureCode> closure_code_of(const quarn_hir::executable::HirExprKind::Closure& expression) {
    Rc<const ClosureCode> drops;
    if (!expression.drops.empty()) drops = Rc<const ClosureCode>::make(ClosureCode{{}, expression.drops, {}, nullptr});
    return Rc<const ClosureCode>::make(ClosureCode{expression.params, expression.body, std::move(drops), &expression});
}

struct ClosureCapture {
    LocalId local;
    ConcreteCellRef cell;
};

// What a closure that owned values with a drop leaves behind when it dies: its captured cells
// and the code that drops their values (null when all it owned with a drop were closures it
// captured by move, which its captures release in turn).
struct PendingClosureDrop {
    std::vector<ClosureCapture> captures;
    Rc<const ClosureCode> code;
};

// Where dying closures leave their drops for the executor to run (after the call whose frame
// they died with returns, or when the run ends). Every closure counted in `owners` has room kept
// in `pending`, so that a closure's release never allocates.
struct ClosureDropQueue {
    std::vector<PendingClosureDrop> pending;
    std::size_t owners = 0;
};

struct ConcreteClosure {
    ConcreteClosure() = default;
    ConcreteClosure(const ConcreteClosure&) = delete;
    ConcreteClosure& operator=(const ConcreteClosure&) = delete;
    ~ConcreteClosure();

    // The captured cells in ascending LocalId order, each id at most once: a captured local's
    // own cell (Borrow, BorrowMut) or a new cell holding the moved value (Move).
    std::vector<ClosureCapture> captures;
    Rc<const ClosureCode> code;
    // Set when the closure owns values with a drop, or a closure captured by move that does: its
    // captures go there when it dies.
    Rc<ClosureDropQueue> drop_queue;

    // The captured cell of `local`, or null.
    const ConcreteCellRef* find_capture(LocalId local) const noexcept;
    // Stores `cell` under `local`, replacing an earlier capture of the same local.
    void set_capture(LocalId local, ConcreteCellRef cell);
};

}  // namespace quarn_interp::concrete
