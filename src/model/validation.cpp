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
  initial_state,  // setting the initial state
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
  // With `initial`, the checks of what the initial state reads (years is then
  // 0..0); else those of the years first_year..last_year.
  ParameterChecker(const Pars &pars, long long first_year, long long last_year, bool initial)
      : options_(pars.base.options), years_{first_year, last_year}, initial_(initial) {}

  YearSpan span(ReadIn when) const {
    const long long art_start = options_.ts_art_start;
    if (initial_ != (when == ReadIn::initial_state)) return {0, -1};
    switch (when) {
      case ReadIn::initial_state:
        return years_;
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
  bool initial_;
};

// The checks of one input from its row of the input lists: its extents, then
// its values, in the years of the step that reads it.
#define KESTOVA_EXTENTS_fixed(read_in, ...) \
  when = ReadIn::read_in;                   \
  c.fixed(group, field, input, __VA_ARGS__, when);
#define KESTOVA_EXTENTS_timed(read_in, offset, ...) \
  when = ReadIn::read_in;                           \
  c.timed(group, field, input, __VA_ARGS__, when, offset);
#define KESTOVA_EXTENTS_unchecked
#define KESTOVA_VALUES_any_values
#define KESTOVA_VALUES_index_values(lo, hi) c.index_values(group, field, input, when, lo, hi);
#define KESTOVA_VALUES_coarse_groups c.coarse_groups(group, field, input, when);
#define KESTOVA_CHECK_INPUT(name, storage, type, rank, extents, values) \
  {                                                                     \
    [[maybe_unused]] const char *field = #name;                         \
    [[maybe_unused]] const auto &input = inputs.name;                   \
    [[maybe_unused]] ReadIn when = ReadIn::every_year;                  \
    KESTOVA_EXTENTS_##extents KESTOVA_VALUES_##values                   \
  }
#define KESTOVA_CHECK_GROUP(cls, list, member)    \
  {                                               \
    [[maybe_unused]] const char *group = #cls;    \
    [[maybe_unused]] const auto &inputs = pars.member; \
    list(KESTOVA_CHECK_INPUT)                     \
  }

// Every input's checks, in the order of the groups and of their inputs; the
// first failing check throws.
void check_inputs(ParameterChecker &c, const Pars &pars) {
  const auto &o = pars.base.options;
  // Sizes that the rows' extents name.
  [[maybe_unused]] const long long nfert = std::max(o.p_fertility_age_groups, 0);
  [[maybe_unused]] const long long n_incid_rows = pAG - o.adult_incidence_first_age_group;
  // The first half of a year reads the target of year t - 2 when a sub-step ends before mid-year.
  [[maybe_unused]] const int art_target_offset = (o.hts_per_year > 0 && o.dt < 0.5) ? -2 : -1;
  KESTOVA_INPUT_GROUPS(KESTOVA_CHECK_GROUP)
}

#undef KESTOVA_CHECK_GROUP
#undef KESTOVA_CHECK_INPUT
#undef KESTOVA_VALUES_coarse_groups
#undef KESTOVA_VALUES_index_values
#undef KESTOVA_VALUES_any_values
#undef KESTOVA_EXTENTS_unchecked
#undef KESTOVA_EXTENTS_timed
#undef KESTOVA_EXTENTS_fixed

}  // namespace

void check_base_pop(const Pars &pars) {
  ParameterChecker c(pars, 0, 0, /*initial=*/true);
  check_inputs(c, pars);
}

void check_parameters_for_years(const Pars &pars, long long first_year, long long last_year) {
  if (last_year < first_year) return;
  ParameterChecker c(pars, first_year, last_year, /*initial=*/false);
  check_inputs(c, pars);
}

void check_parameters_for_run(const Pars &pars, int proj_years) {
  check_base_pop(pars);
  check_parameters_for_years(pars, 1, static_cast<long long>(proj_years) - 1);
}

namespace {

void check_rate_value(const char *field, long long index, double v) {
  if (!(std::isfinite(v) && v >= 0.0)) {
    std::ostringstream msg;
    msg << "Transmission." << field;
    if (index >= 0) msg << '[' << index << ']';
    msg << " must be finite and at least 0, got " << v;
    throw std::invalid_argument(msg.str());
  }
}

}  // namespace

void check_transmission(const TransmissionInputs &tr, int proj_years) {
  const long long years = std::max(proj_years, 1);
  if (tr.rate.dimension(0) < years) {
    throw std::invalid_argument("Transmission.rate needs extents of at least [" +
                                std::to_string(years) + "] (time columns 0.." +
                                std::to_string(years - 1) + " are read), got [" +
                                std::to_string(tr.rate.dimension(0)) + "]");
  }
  for (long long t = 0; t < years; ++t) check_rate_value("rate", t, tr.rate(t));
  if (tr.infectiousness.dimension(0) < hCD4) {
    throw std::invalid_argument("Transmission.infectiousness needs extents of at least [" +
                                std::to_string(hCD4) + "] (one per CD4 stage), got [" +
                                std::to_string(tr.infectiousness.dimension(0)) + "]");
  }
  for (int m = 0; m < hCD4; ++m) check_rate_value("infectiousness", m, tr.infectiousness(m));
  check_rate_value("art_infectiousness", -1, tr.art_infectiousness);
  check_rate_value("seed_rate", -1, tr.seed_rate);
  if (proj_years >= 2 && (tr.seed_step < 1 || tr.seed_step > proj_years - 1)) {
    throw std::invalid_argument("Transmission.seed_step must be between 1 and " +
                                std::to_string(proj_years - 1) + " (a projected year), got " +
                                std::to_string(tr.seed_step));
  }
}

void check_parameters_for_year(const Pars &pars, int time_step) {
  if (time_step < 1) {
    throw std::invalid_argument("time_step must be at least 1, got " +
                                std::to_string(time_step));
  }
  check_parameters_for_years(pars, time_step, time_step);
}

}  // namespace kestova
