#pragma once

namespace kestova {

// Run-time settings chosen by the caller plus the index constants that place
// age ranges on the single-age axis.
template <typename real_type>
struct Options {
  int hts_per_year;
  real_type dt;
  int p_idx_fertility_first;
  int p_fertility_age_groups;
  int p_idx_hiv_first_adult;
  int adult_incidence_first_age_group;
  int pAG_INCIDPOP;
  int ts_art_start;
  int hAG_15plus;
  int hIDX_15PLUS;

  Options(int hts_per_year, int ts_art_start, int hAG_15plus)
      : hts_per_year(hts_per_year),
        dt(1.0 / static_cast<real_type>(hts_per_year)),
        p_idx_fertility_first(15),
        p_fertility_age_groups(35),
        p_idx_hiv_first_adult(15),
        adult_incidence_first_age_group(15),
        pAG_INCIDPOP(35),
        ts_art_start(ts_art_start),
        hAG_15plus(hAG_15plus),
        hIDX_15PLUS(0) {}
};

}  // namespace kestova
