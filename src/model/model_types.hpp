#pragma once

#include "dimensions.hpp"
#include "options.hpp"
#include "parameters.hpp"
#include "state.hpp"
#include "workspace.hpp"

namespace kestova {

using Pars = Parameters<ChildModel, double>;
using Ws = Workspace<double>;
using StateOwned = State<ChildModel, double, true>;   // the run's own states
using StateView = State<ChildModel, double, false>;   // states on caller arrays

}  // namespace kestova

// Marks a pointer as the only way to reach its array within a loop, so that
// stores through one array do not force reloads of the others.
#define KESTOVA_RESTRICT __restrict__

// Builds a function for processors with AVX2 and AVX-512 besides the portable
// one; the loader picks the widest the processor runs (x86-64 ELF targets, where
// GCC and Clang resolve such functions at load time). Every variant computes
// the same values: the model compiles without contraction into fused
// multiply-adds, and its sums run in an order that does not depend on the
// vector width.
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(KESTOVA_NATIVE_BUILD)
#define KESTOVA_RUNTIME_VARIANTS 1
#endif
#if defined(KESTOVA_RUNTIME_VARIANTS)
#define KESTOVA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KESTOVA_VECTOR_CLONES
#endif

// Applies M to both state forms; step sources use it for explicit instantiation.
#define KESTOVA_FOR_EACH_STATE_FORM(M) M(::kestova::StateOwned) M(::kestova::StateView)
