/*
 * Holds one year's model state as two groups of fixed-shape arrays, each declared from a field
 * list: twelve adult and general-population fields and fourteen child fields. The `owned` flag
 * picks, for every field at once, between zero-initialised owned storage and a view on caller
 * memory, so the same step code indexes both forms. The field lists also drive the visitor and the
 * copy routine, so a field added to a list is declared, visited and copied in the same place in
 * the order. set_initial_state writes only p_total_pop, from the base population.
 */
#pragma once

#include <algorithm>
#include <type_traits>

#include <unsupported/Eigen/CXX11/Tensor>

#include "dimensions.hpp"
#include "fixed_array.hpp"
#include "parameters.hpp"

namespace kestova {

// Shapes of the state fields.
using SizesPop = Eigen::Sizes<pAG, NS>;
using SizesOne = Eigen::Sizes<1>;
using SizesHiv = Eigen::Sizes<hCD4, hAG, NS>;
using SizesArt = Eigen::Sizes<hART, hCD4, hAG, NS>;
using SizesHc1Hiv = Eigen::Sizes<hc1CD4, hcTIMING, hc1AG, NS>;
using SizesHc2Hiv = Eigen::Sizes<hc2CD4, hcTIMING, hc2AG, NS>;
using SizesHc1Art = Eigen::Sizes<hART, hc1CD4, hc1AG, NS>;
using SizesHc2Art = Eigen::Sizes<hART, hc2CD4, hc2AG, NS>;
using SizesCoarse = Eigen::Sizes<hcAG_COARSE>;
using SizesNeed = Eigen::Sizes<hc1CD4, hcTIMING, hcAG, NS>;

// The twelve adult and general-population fields, in order.
#define KESTOVA_BASE_STATE_FIELDS(X)     \
  X(p_total_pop, SizesPop)               \
  X(births, SizesOne)                    \
  X(p_total_pop_natural_deaths, SizesPop) \
  X(p_hiv_pop, SizesPop)                 \
  X(p_hiv_pop_natural_deaths, SizesPop)  \
  X(h_hiv_adult, SizesHiv)               \
  X(h_art_adult, SizesArt)               \
  X(h_hiv_deaths_no_art, SizesHiv)       \
  X(p_infections, SizesPop)              \
  X(h_hiv_deaths_art, SizesArt)          \
  X(h_art_initiation, SizesHiv)          \
  X(p_hiv_deaths, SizesPop)

// The fourteen child fields, in order.
#define KESTOVA_CHILD_STATE_FIELDS(X)        \
  X(hc1_hiv_pop, SizesHc1Hiv)                \
  X(hc2_hiv_pop, SizesHc2Hiv)                \
  X(hc1_art_pop, SizesHc1Art)                \
  X(hc2_art_pop, SizesHc2Art)                \
  X(hc1_noart_aids_deaths, SizesHc1Hiv)      \
  X(hc2_noart_aids_deaths, SizesHc2Hiv)      \
  X(hc1_art_aids_deaths, SizesHc1Art)        \
  X(hc2_art_aids_deaths, SizesHc2Art)        \
  X(hiv_births, SizesOne)                    \
  X(hc_art_total, SizesCoarse)               \
  X(hc_art_init, SizesCoarse)                \
  X(hc_art_need_init, SizesNeed)             \
  X(ctx_need, SizesOne)                      \
  X(ctx_mean, SizesOne)

// A state field: owned storage, or a view on caller memory.
template <typename real_type, bool owned, typename Sizes>
using StateArray =
    std::conditional_t<owned, OwnedArray<real_type, Sizes>,
                       Eigen::TensorMap<Eigen::TensorFixedSize<real_type, Sizes>>>;

template <typename ModelVariant, typename real_type, bool owned>
struct BaseModelState {
// Stays defined through ChildModelState so both structs declare their fields the same way; it is
// undefined only after the child list.
#define KESTOVA_DECLARE_FIELD(name, sizes) StateArray<real_type, owned, sizes> name;
  KESTOVA_BASE_STATE_FIELDS(KESTOVA_DECLARE_FIELD)
};

template <typename ModelVariant, typename real_type, bool owned>
struct ChildModelState {
  KESTOVA_CHILD_STATE_FIELDS(KESTOVA_DECLARE_FIELD)
#undef KESTOVA_DECLARE_FIELD
};

// The whole state of one year; `owned` = false is the view form.
template <typename ModelVariant, typename real_type, bool owned>
struct State {
  // Adult fields come first and child fields second; for_each_state_field and copy_state follow
  // the same order.
  BaseModelState<ModelVariant, real_type, owned> base;
  ChildModelState<ModelVariant, real_type, owned> children;
};

// Calls f(name, field) for the 26 fields in order.
template <typename StateT, typename F>
void for_each_state_field(StateT &state, F &&f) {
// The name is stringised, so f gets the field's text name (for example "p_total_pop") and then the
// array itself.
#define KESTOVA_VISIT_BASE(name, sizes) f(#name, state.base.name);
#define KESTOVA_VISIT_CHILD(name, sizes) f(#name, state.children.name);
  // Base fields are visited before child fields: 12 then 14, 26 calls in all.
  KESTOVA_BASE_STATE_FIELDS(KESTOVA_VISIT_BASE)
  KESTOVA_CHILD_STATE_FIELDS(KESTOVA_VISIT_CHILD)
#undef KESTOVA_VISIT_BASE
#undef KESTOVA_VISIT_CHILD
}

// Copies every element of `from` into `to`.
template <typename StateTo, typename StateFrom>
void copy_state(StateTo &to, const StateFrom &from) {
// The copy walks raw memory element by element. Both sides take their shape from the same list
// entry, so a field has the same fixed extents and column-major layout in either form, and the
// counts match.
#define KESTOVA_COPY_BASE(name, sizes) \
  std::copy(from.base.name.data(), from.base.name.data() + from.base.name.size(), to.base.name.data());
#define KESTOVA_COPY_CHILD(name, sizes)                                                  \
  std::copy(from.children.name.data(), from.children.name.data() + from.children.name.size(), \
            to.children.name.data());
  KESTOVA_BASE_STATE_FIELDS(KESTOVA_COPY_BASE)
  KESTOVA_CHILD_STATE_FIELDS(KESTOVA_COPY_CHILD)
#undef KESTOVA_COPY_BASE
#undef KESTOVA_COPY_CHILD
}

// The initial state: the base population becomes p_total_pop; nothing else is written.
template <typename ModelVariant, typename real_type, bool owned>
void set_initial_state(State<ModelVariant, real_type, owned> &state,
                       const Parameters<ModelVariant, real_type> &pars) {
  const auto &base_pop = pars.base.demography.base_pop;
  // Every field other than p_total_pop is left as it was: zero in an owned state, and whatever the
  // caller's memory holds in a view.
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < pAG; ++a) {
      // The checks only require base_pop to be at least pAG by NS. Larger inputs are allowed, and
      // only this leading block is read.
      state.base.p_total_pop(a, s) = base_pop(a, s);
    }
  }
}

}  // namespace kestova
