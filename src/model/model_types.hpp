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

// Applies M to both state forms; step sources use it for explicit instantiation.
#define KESTOVA_FOR_EACH_STATE_FORM(M) M(::kestova::StateOwned) M(::kestova::StateView)
