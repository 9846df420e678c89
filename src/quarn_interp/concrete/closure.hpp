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
};

struct ClosureCapture {
    LocalId local;
    ConcreteCellRef cell;
};

struct ConcreteClosure {
    // The captured cells in ascending LocalId order, each id at most once: a captured local's
    // own cell (Borrow, BorrowMut) or a new cell holding the moved value (Move).
    std::vector<ClosureCapture> captures;
    Rc<const ClosureCode> code;

    // The captured cell of `local`, or null.
    const ConcreteCellRef* find_capture(LocalId local) const noexcept;
    // Stores `cell` under `local`, replacing an earlier capture of the same local.
    void set_capture(LocalId local, ConcreteCellRef cell);
};

}  // namespace quarn_interp::concrete
