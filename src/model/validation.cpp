#include "validation.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestova {

namespace {

// The years in which a field is read, by the step that reads it.
enum class ReadIn {
  every_year,     // steps that run in every projected year
  adult_substep,  // the adult sub-steps (hts_per_year > 0)
  adult_art,      // adult treatment sub-steps (hts_per_year > 0, t >= ts_art_start)
  child_art,      // child treatment (t > ts_art_start)
};

struct YearSpan {
  long long first;
  long long last;  // empty when last < first
  bool empty() const { return last < first; }
};

std::string format_extents(const std::vector<long long> &extents) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < extents.size(); ++i) out << (i ? ", " : "") << extents[i];
  out << ']';
  return out.str();
}

std::string offset_text(int offset) {
  return offset == 0 ? "t" : "t - " + std::to_string(-offset);
}

class ParameterChecker {
 public:
  ParameterChecker(const Pars &pars, long long first_year, long long last_year)
      : options_(pars.base.options), years_{first_year, last_year} {}

  YearSpan span(ReadIn when) const {
    const long long art_start = options_.ts_art_start;
    switch (when) {
      case ReadIn::every_year:
        return years_;
      case ReadIn::adult_substep:
        return options_.hts_per_year > 0 ? years_ : YearSpan{0, -1};
      case ReadIn::adult_art:
        if (options_.hts_per_year <= 0) return {0, -1};
        return {std::max(years_.first, art_start), years_.last};
      case ReadIn::child_art:
        return {std::max(years_.first, art_start + 1), years_.last};
    }
    return {0, -1};
  }

  // An array without a time axis: every extent at least `needed`.
  template <typename Map>
  void fixed(const char *group, const char *field, const Map &map,
             std::vector<long long> needed, ReadIn when) {
    if (span(when).empty()) return;
    compare(group, field, map, needed, "");
  }

  // An array whose last axis is time: columns t + min_offset .. t of every year read.
  template <typename Map>
  void timed(const char *group, const char *field, const Map &map,
             std::vector<long long> needed, ReadIn when, int min_offset = 0) {
    const YearSpan years = span(when);
    if (years.empty()) return;
    const long long first_column = years.first + min_offset;
    if (first_column < 0) {
      std::ostringstream msg;
      msg << group << '.' << field << ": time step " << years.first << " reads time column "
          << offset_text(min_offset) << " = " << first_column
          << ", which does not exist (time columns start at 0)";
      if (when == ReadIn::adult_art) {
        msg << "; with hts_per_year = " << options_.hts_per_year
            << " treatment needs ts_art_start >= " << -min_offset << ", got "
            << options_.ts_art_start;
      }
      throw std::invalid_argument(msg.str());
    }
    needed.push_back(years.last + 1);
    std::ostringstream reason;
    reason << " (time columns " << first_column << ".." << years.last << " are read)";
    compare(group, field, map, needed, reason.str());
  }

  // Integer-valued entries of a time-indexed index array within [lo, hi].
  template <typename Map>
  void index_values(const char *group, const char *field, const Map &map, ReadIn when,
                    long long lo, long long hi) {
    const YearSpan years = span(when);
    for (long long t = years.first; t <= years.last; ++t) {
      const long long v = map(static_cast<Eigen::Index>(t));
      if (v < lo || v > hi) {
        std::ostringstream msg;
        msg << group << '.' << field << '[' << t << "] must be between " << lo << " and " << hi
            << ", got " << v;
        throw std::invalid_argument(msg.str());
      }
    }
  }

  // hc_age_coarse: the coarse age group 1, 2 or 3 of every child age, used as an index.
  template <typename Map>
  void coarse_groups(const char *group, const char *field, const Map &map, ReadIn when) {
    if (span(when).empty()) return;
    for (Eigen::Index a = 0; a < hcAG; ++a) {
      const double v = map(a);
      if (!(v >= 1.0 && v < 4.0)) {
        std::ostringstream msg;
        msg << group << '.' << field << '[' << a << "] must be a coarse age group 1, 2 or 3, got "
            << v;
        throw std::invalid_argument(msg.str());
      }
    }
  }

 private:
  template <typename Map>
  void compare(const char *group, const char *field, const Map &map,
               const std::vector<long long> &needed, const std::string &reason) {
    std::vector<long long> given;
    for (int i = 0; i < map.NumDimensions; ++i) given.push_back(map.dimension(i));
    bool ok = given.size() == needed.size();
    for (std::size_t i = 0; ok && i < needed.size(); ++i) ok = given[i] >= needed[i];
    if (!ok) {
      throw std::invalid_argument(std::string(group) + "." + field +
                                  " needs extents of at least " + format_extents(needed) +
                                  reason + ", got " + format_extents(given));
    }
  }

  const Options<double> &options_;
  YearSpan years_;
};

}  // namespace

void check_base_pop(const Pars &pars) {
  ParameterChecker check(pars, 0, 0);
  check.fixed("Demography", "base_pop", pars.base.demography.base_pop, {pAG, NS},
              ReadIn::every_year);
}

void check_parameters_for_years(const Pars &pars, long long first_year, long long last_year) {
  if (last_year < first_year) return;
  ParameterChecker c(pars, first_year, last_year);
  using R = ReadIn;
  const auto &o = pars.base.options;
  const auto &dem = pars.base.demography;
  const auto &inc = pars.base.incidence;
  const auto &nh = pars.base.natural_history;
  const auto &art = pars.base.art;
  const auto &ch = pars.children.children;
  const long long nfert = std::max(o.p_fertility_age_groups, 0);
  const long long n_incid_rows = pAG - o.adult_incidence_first_age_group;
  // The first half of a year reads the target of year t - 2 when a sub-step ends before mid-year.
  const int art_target_offset = (o.hts_per_year > 0 && o.dt < 0.5) ? -2 : -1;

  c.timed("Demography", "survival_probability", dem.survival_probability, {pAG + 1, NS}, R::every_year);
  c.timed("Demography", "net_migration", dem.net_migration, {pAG, NS}, R::every_year);
  c.timed("Demography", "age_specific_fertility_rate", dem.age_specific_fertility_rate, {nfert}, R::every_year);
  c.timed("Demography", "births_sex_prop", dem.births_sex_prop, {NS}, R::every_year);

  c.timed("Incidence", "total_rate", inc.total_rate, {}, R::every_year);
  c.timed("Incidence", "relative_risk_age", inc.relative_risk_age, {n_incid_rows, NS}, R::adult_substep);
  c.timed("Incidence", "relative_risk_sex", inc.relative_risk_sex, {}, R::every_year);

  c.fixed("NaturalHistory", "cd4_mortality", nh.cd4_mortality, {hCD4, hAG, NS}, R::adult_substep);
  c.fixed("NaturalHistory", "cd4_progression", nh.cd4_progression, {hCD4 - 1, hAG, NS}, R::adult_substep);
  c.fixed("NaturalHistory", "cd4_initial_distribution", nh.cd4_initial_distribution, {hCD4, hAG, NS}, R::adult_substep);

  c.timed("Art", "idx_hm_elig", art.idx_hm_elig, {}, R::every_year);
  c.index_values("Art", "idx_hm_elig", art.idx_hm_elig, R::every_year, 0, hCD4);
  c.fixed("Art", "mortality", art.mortality, {hART, hCD4, hAG, NS}, R::adult_art);
  c.timed("Art", "mortaility_time_rate_ratio", art.mortaility_time_rate_ratio, {hART}, R::adult_art);
  c.timed("Art", "dropout", art.dropout, {}, R::adult_art);
  c.timed("Art", "adults_on_art", art.adults_on_art, {NS}, R::adult_art, art_target_offset);
  c.timed("Art", "adults_on_art_is_percent", art.adults_on_art_is_percent, {NS}, R::adult_art, art_target_offset);
  c.fixed("Art", "h_art_stage_dur", art.h_art_stage_dur, {hART - 1}, R::adult_art);

  c.timed("Children", "hc_nosocomial", ch.hc_nosocomial, {}, R::child_art);
  c.fixed("Children", "hc1_cd4_dist", ch.hc1_cd4_dist, {hc1CD4}, R::every_year);
  c.fixed("Children", "hc_cd4_transition", ch.hc_cd4_transition, {hc2CD4, hc1CD4}, R::every_year);
  c.fixed("Children", "hc1_cd4_mort", ch.hc1_cd4_mort, {hc1CD4, hcTIMING, hc1AG}, R::every_year);
  c.fixed("Children", "hc2_cd4_mort", ch.hc2_cd4_mort, {hc2CD4, hcTIMING, hc2AG}, R::every_year);
  c.fixed("Children", "hc1_cd4_prog", ch.hc1_cd4_prog, {hc1CD4 - 1}, R::every_year);
  c.fixed("Children", "hc2_cd4_prog", ch.hc2_cd4_prog, {hc2CD4 - 1}, R::every_year);
  c.timed("Children", "ctx_val", ch.ctx_val, {}, R::every_year, -1);
  c.timed("Children", "hc_art_elig_age", ch.hc_art_elig_age, {}, R::every_year);
  c.index_values("Children", "hc_art_elig_age", ch.hc_art_elig_age, R::every_year, 0, hcAG);
  c.timed("Children", "hc_art_elig_cd4", ch.hc_art_elig_cd4, {hcAG}, R::every_year);
  c.timed("Children", "hc_art_mort_rr", ch.hc_art_mort_rr, {hART, hcAG}, R::child_art);
  c.fixed("Children", "hc1_art_mort", ch.hc1_art_mort, {hc1CD4, hART, hc1AG}, R::child_art);
  c.fixed("Children", "hc2_art_mort", ch.hc2_art_mort, {hc2CD4, hART, hc2AG}, R::child_art);
  c.timed("Children", "hc_art_isperc", ch.hc_art_isperc, {}, R::child_art, -1);
  c.timed("Children", "hc_art_val", ch.hc_art_val, {hcAG_COARSE}, R::child_art, -1);
  c.timed("Children", "hc_art_init_dist", ch.hc_art_init_dist, {hcAG}, R::child_art);
  c.fixed("Children", "adult_cd4_dist", ch.adult_cd4_dist, {hCD4, hc2CD4}, R::every_year);
  c.fixed("Children", "fert_mult_by_age", ch.fert_mult_by_age, {nfert}, R::every_year);
  c.fixed("Children", "fert_mult_off_art", ch.fert_mult_off_art, {hCD4}, R::every_year);
  c.fixed("Children", "fert_mult_on_art", ch.fert_mult_on_art, {nfert}, R::every_year);
  c.timed("Children", "total_fertility_rate", ch.total_fertility_rate, {}, R::every_year);
  c.timed("Children", "PMTCT", ch.PMTCT, {7}, R::every_year);
  c.fixed("Children", "vertical_transmission_rate", ch.vertical_transmission_rate, {8, 2}, R::every_year);
  c.fixed("Children", "PMTCT_transmission_rate", ch.PMTCT_transmission_rate, {5, 7, 2}, R::every_year);
  c.timed("Children", "PMTCT_dropout", ch.PMTCT_dropout, {6}, R::every_year);
  c.timed("Children", "PMTCT_input_is_percent", ch.PMTCT_input_is_percent, {}, R::every_year);
  c.timed("Children", "breastfeeding_duration_art", ch.breastfeeding_duration_art, {18}, R::every_year);
  c.timed("Children", "breastfeeding_duration_no_art", ch.breastfeeding_duration_no_art, {18}, R::every_year);
  c.timed("Children", "mat_hiv_births", ch.mat_hiv_births, {}, R::every_year);
  c.timed("Children", "mat_prev_input", ch.mat_prev_input, {}, R::every_year);
  c.timed("Children", "prop_lt200", ch.prop_lt200, {}, R::every_year);
  c.timed("Children", "prop_gte350", ch.prop_gte350, {}, R::every_year);
  c.timed("Children", "ctx_val_is_percent", ch.ctx_val_is_percent, {}, R::every_year);
  c.timed("Children", "hc_art_is_age_spec", ch.hc_art_is_age_spec, {}, R::child_art, -1);
  c.fixed("Children", "hc_age_coarse", ch.hc_age_coarse, {hcAG}, R::child_art);
  c.coarse_groups("Children", "hc_age_coarse", ch.hc_age_coarse, R::child_art);
}

void check_parameters_for_run(const Pars &pars, int proj_years) {
  check_base_pop(pars);
  check_parameters_for_years(pars, 1, static_cast<long long>(proj_years) - 1);
}

void check_parameters_for_year(const Pars &pars, int time_step) {
  if (time_step < 1) {
    throw std::invalid_argument("time_step must be at least 1, got " +
                                std::to_string(time_step));
  }
  check_parameters_for_years(pars, time_step, time_step);
}

}  // namespace kestova
