// Deferred blocks by number. A `defer` body is written once, in its Defer statement; the cleanup
// blocks and block ends that run it hold a RunDeferred statement with its DeferId. The builder
// numbers the blocks over its walk; monomorphisation copies a generic body once per instance,
// so the concrete program is numbered again, densely from 0 in the order of its bodies (global
// initialisers, entry block, function instances), each Defer statement getting a number of its
// own and each RunDeferred statement the new number of the block it names. The engines and the
// native lowering then find each body by its number in one table.
#pragma once

#include <vector>

#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"

namespace quarn_hir::executable {

// Numbers the deferred blocks of the program again, densely. A RunDeferred statement that names
// no deferred block met before it in its body is a broken invariant (std::logic_error).
void number_deferred_blocks(ConcreteHirProgram& program);

// The Defer statement of each number of the program; entry i is the block with DeferId i (null
// for a number no statement has; of two statements with one number, the first in walk order).
std::vector<const HirStatement::Defer*> deferred_blocks(const ConcreteHirProgram& program);
// The same for one body (a closure's code, which holds its own deferred blocks).
std::vector<const HirStatement::Defer*> deferred_blocks(const std::vector<HirStatement>& body);

}  // namespace quarn_hir::executable
