"""Programme numbers into a parameter set: each indicator reaches its cells, the splits
of both-sexes and all-ages numbers, interpolation between years, the refusals naming
row and column, treatment numbers met by a run, and a country built with its
programme."""

from pathlib import Path

import kestova_tools as kt
import numpy as np
import pandas as pd
import pytest
import xarray as xr
from kestova_tools.cli import run as cli_run
from kestova_tools.cli.common import EXIT_INPUT, EXIT_OK
from kestova_tools.errors import DataError
from kestova_tools.inputs.programme import (
    CHILD_SHARE_ON_ART,
    PMTCT_REGIMENS,
    WOMEN_SHARE_ON_ART,
)

TABLES = Path(__file__).resolve().parents[1] / "examples" / "country-tables"
HEADER = "year,population,sex,indicator,value,unit"


def table(*rows):
    return pd.DataFrame(rows, columns=HEADER.split(","))


@pytest.fixture(scope="module")
def blank():
    """A country's set with no programme (the example tables, HIV deaths left in)."""
    return kt.country_scenario(str(TABLES), hiv_in_mortality=False)


def at(ds, name, year, **where):
    return ds[name].sel(year=year, **where).values


@pytest.mark.parametrize("rows, cells", [
    ([(2010, "adults", "male", "on_art", 50000, "number")],
     [("adults_on_art", {"sex": "male"}, 50000), ("adults_on_art_is_percent", {"sex": "male"}, 0)]),
    ([(2010, "15+", "female", "on_art", 80, "percent")],
     [("adults_on_art", {"sex": "female"}, 0.8), ("adults_on_art_is_percent", {"sex": "female"}, 1)]),
    ([(2010, "adults", "both", "on_art", 70, "%")],
     [("adults_on_art", {}, [0.7, 0.7]), ("adults_on_art_is_percent", {}, [1, 1])]),
    ([(2010, "children", "both", "on_art", 12000, "number")],
     [("hc_art_val", {"child_art_group": 0}, 12000), ("hc_art_isperc", {}, 0), ("hc_art_is_age_spec", {}, 0)]),
    ([(2010, "0-14", "both", "on_art", 40, "percent")],
     [("hc_art_val", {"child_art_group": 0}, 0.4), ("hc_art_isperc", {}, 1)]),
    ([(2010, "0-4", "both", "on_art", 3000, "number"), (2010, "5-9", "both", "on_art", 2000, "number"),
      (2010, "10-14", "both", "on_art", 1000, "number")],
     [("hc_art_val", {}, [6000, 3000, 2000, 1000]), ("hc_art_is_age_spec", {}, 1)]),
    ([(2010, "adults", "both", "art_eligibility_cd4", 200, "cells")], [("idx_hm_elig", {}, 4)]),
    ([(2010, "adults", "both", "art_eligibility_cd4", 350, "")], [("idx_hm_elig", {}, 2)]),
    ([(2010, "adults", "both", "art_eligibility_cd4", 500, "cells")], [("idx_hm_elig", {}, 1)]),
    ([(2010, "adults", "both", "art_eligibility_cd4", "all", "cells")], [("idx_hm_elig", {}, 0)]),
    ([(2010, "adults", "both", "art_eligibility_cd4", "none", "cells")], [("idx_hm_elig", {}, 7)]),
    ([(2010, "children", "both", "art_eligibility_age", 5, "years")], [("hc_art_elig_age", {}, 5)]),
    ([(2010, "children", "both", "art_eligibility_age", "all", "years")], [("hc_art_elig_age", {}, 15)]),
    *[([(2010, "adults", "female", name, 1000 + k, "number")],
       [("PMTCT", {"pmtct_regimen": k}, 1000 + k), ("PMTCT", {}, [1000 + k if j == k else 0 for j in range(7)]),
        ("PMTCT_input_is_percent", {}, 0)])
      for k, name in enumerate(PMTCT_REGIMENS)],
    ([(2010, "adults", "both", "pmtct_art_before_pregnancy", 45, "percent")],  # percentages stay percentages
     [("PMTCT", {"pmtct_regimen": 4}, 45), ("PMTCT_input_is_percent", {}, 1)]),
    ([(2010, "children", "both", "cotrimoxazole", 5000, "number")],
     [("ctx_val", {}, 5000), ("ctx_val_is_percent", {"year": 2011}, 0)]),
    ([(2010, "children", "both", "cotrimoxazole", 60, "percent")],  # the flag of the step that reads it
     [("ctx_val", {}, 0.6), ("ctx_val_is_percent", {"year": 2011}, 1)]),
], ids=lambda v: None)
def test_each_indicator_reaches_its_cells(blank, rows, cells):
    ds = kt.set_programme(blank, table(*rows))
    for name, where, want in cells:
        where = {"year": 2010, **where}
        np.testing.assert_allclose(ds[name].sel(**where).values, want, err_msg=name)


def test_the_set_given_is_left_as_it_was(blank):
    before = blank.copy(deep=True)
    kt.set_programme(blank, table((2010, "all", "both", "on_art", 5000, "number"),
                                  (2010, "adults", "both", "art_eligibility_cd4", 350, "cells")))
    xr.testing.assert_identical(blank, before)


@pytest.mark.parametrize("rows, men, women, children", [
    # a both-sexes number: the documented share of women where the set has no numbers of its own
    ([("adults", "both", 1000, "number")], 1000 * (1 - WOMEN_SHARE_ON_ART), 1000 * WOMEN_SHARE_ON_ART, 0),
    # all ages alone: a share of children, the rest adults split as above
    ([("all", "both", 1000, "number")], 1000 * (1 - CHILD_SHARE_ON_ART) * (1 - WOMEN_SHARE_ON_ART),
     1000 * (1 - CHILD_SHARE_ON_ART) * WOMEN_SHARE_ON_ART, 1000 * CHILD_SHARE_ON_ART),
    # children given apart take precedence: adults are the rest
    ([("all", "both", 1000, "number"), ("children", "both", 100, "number")],
     900 * (1 - WOMEN_SHARE_ON_ART), 900 * WOMEN_SHARE_ON_ART, 100),
    # adults given apart by sex: children are the rest
    ([("all", "both", 1000, "number"), ("adults", "male", 300, "number"), ("adults", "female", 500, "number")],
     300, 500, 200),
    # a percentage applies to both sexes and to children as it is
    ([("all", "both", 80, "percent")], 0.8, 0.8, 0.8),
], ids=["both sexes", "all ages", "children apart", "adults apart", "percent"])
def test_both_sexes_and_all_ages_split_by_the_documented_rules(blank, rows, men, women, children):
    ds = kt.set_programme(blank, table(*[(2010, p, s, "on_art", v, u) for p, s, v, u in rows]))
    np.testing.assert_allclose(at(ds, "adults_on_art", 2010), [men, women])
    np.testing.assert_allclose(at(ds, "hc_art_val", 2010, child_art_group=0), children)


def test_a_both_sexes_number_takes_the_sets_own_share_of_women_where_it_has_one(blank):
    own = blank.copy()
    own["adults_on_art"] = own["adults_on_art"].copy(data=np.zeros((2, own.sizes["year"])))
    own["adults_on_art"].loc[{"year": 2010}] = [300.0, 700.0]
    ds = kt.set_programme(own, table((2010, "adults", "both", "on_art", 2000, "number")))
    np.testing.assert_allclose(at(ds, "adults_on_art", 2010), [600, 1400])


def test_years_between_are_interpolated_held_after_the_last_and_zero_before_the_first(blank):
    ds = kt.set_programme(blank, table(
        (2005, "adults", "male", "on_art", 1000, "number"), (2010, "adults", "male", "on_art", 6000, "number"),
        (2005, "adults", "female", "on_art", 1000, "number"), (2010, "adults", "female", "on_art", 80, "percent"),
        (2004, "adults", "both", "art_eligibility_cd4", 200, "cells"),
        (2010, "adults", "both", "art_eligibility_cd4", 350, "cells"),
        (2006, "adults", "female", "pmtct_single_dose", 500, "number"),
        (2008, "adults", "female", "pmtct_dual", 800, "number")))
    men = ds["adults_on_art"].sel(sex="male")
    np.testing.assert_allclose(men.sel(year=[2004, 2005, 2007, 2010, 2030]), [0, 1000, 3000, 6000, 6000])
    women = ds["adults_on_art"].sel(sex="female", year=[2007, 2010, 2030])  # a number to a percent: held
    np.testing.assert_allclose(women, [1000, 0.8, 0.8])
    np.testing.assert_array_equal(ds["adults_on_art_is_percent"].sel(sex="female", year=[2009, 2010]), [0, 1])
    np.testing.assert_array_equal(ds["idx_hm_elig"].sel(year=[2003, 2007, 2015]),
                                  [int(blank["idx_hm_elig"].sel(year=2003)), 4, 2])
    # a year that gives one regimen gives them all: single-dose falls to 0 by 2008
    np.testing.assert_allclose(ds["PMTCT"].sel(year=2007, pmtct_regimen=[2, 3]), [250, 400])
    np.testing.assert_allclose(ds["PMTCT"].sel(year=2008, pmtct_regimen=[2, 3]), [0, 800])


@pytest.mark.parametrize("rows, where", [
    (["2010,adults,both,on_arv,5,number"], "line 3, column 'indicator'"),
    (["2010,adults,both,on_art,101,percent"], "line 3, column 'value'"),
    (["2010,adults,both,on_art,-1,percent"], "line 3, column 'value'"),
    (["2010,adults,both,on_art,-5,number"], "line 3, column 'value'"),
    (["2010,adults,both,on_art,5,"], "line 3, column 'unit'"),
    (["2010,elders,both,on_art,5,number"], "line 3, column 'population'"),
    (["2010,children,male,on_art,5,number"], "line 3, column 'sex'"),
    (["2010,adults,both,art_eligibility_cd4,300,cells"], "line 3, column 'value'"),
    (["2040,adults,both,on_art,5,number"], "line 3, column 'year'"),
    (["1970,adults,both,on_art,5,number"], "line 3, column 'year'"),  # before treatment can start
    (["2010,adults,male,on_art,5,number", "", "2010,adults,male,on_art,6,number"], "line 5: repeats line 3"),
    (["2010,adults,male,on_art,5,number", "2010,adults,both,on_art,6,number"], "line 4, column 'sex'"),
    (["2010,all,both,on_art,9,number", "2010,adults,both,on_art,5,number", "2010,children,both,on_art,1,number"],
     "line 5, column 'population'"),
    (["2010,all,both,on_art,9,number", "2010,children,both,on_art,10,number"], "line 3, column 'value'"),
    (["2010,all,both,on_art,90,percent", "2010,children,both,on_art,10,number"], "line 4, column 'unit'"),
    (["2010,0-4,both,on_art,9,number"], "line 3, column 'population'"),
    (["2010,0-4,both,on_art,9,number", "2010,5-9,both,on_art,9,number", "2010,10-14,both,on_art,9,percent"],
     "line 5, column 'unit'"),
    (["2010,adults,female,pmtct_dual,10,number", "2010,adults,female,pmtct_option_b,10,percent"],
     "line 4, column 'unit'"),
    (["2010,adults,female,pmtct_dual,60,percent", "2010,adults,female,pmtct_option_b,50,percent"],
     "line 4, column 'value'"),
], ids=lambda v: None)
def test_rows_that_cannot_be_used_are_refused_naming_line_and_column(blank, tmp_path, rows, where):
    path = tmp_path / "programme.csv"
    path.write_text("\n".join(["# a comment line", HEADER, *rows]) + "\n")
    with pytest.raises(DataError) as caught:
        kt.set_programme(blank, path)
    message = str(caught.value)
    assert "\n" not in message
    assert message.startswith(f"{path}, {where}"), message


def test_adults_on_treatment_meet_the_numbers_given(blank):
    """Year y's number is reached at the middle of step y + 1: the results of year y
    hold the mean of the numbers of y - 1 and y, and the number itself once it holds."""
    ds = kt.set_programme(blank, table(
        (2005, "adults", "male", "on_art", 20000, "number"), (2010, "adults", "male", "on_art", 70000, "number"),
        (2005, "adults", "female", "on_art", 30000, "number"), (2010, "adults", "female", "on_art", 90000, "number"),
        (2004, "adults", "both", "art_eligibility_cd4", "all", "cells")))
    treated = kt.run(ds)["h_art_adult"].sum(("art_duration", "cd4", "adult_age"))
    given = ds["adults_on_art"]
    for year in (2008, 2012, 2020):
        want = 0.5 * (given.sel(year=year - 1) + given.sel(year=year))
        np.testing.assert_allclose(treated.sel(year=year), want, rtol=1e-6)
    np.testing.assert_allclose(treated.sel(year=2020), [70000, 90000], rtol=1e-6)


def test_a_country_is_built_with_its_programme_before_the_hiv_deaths_are_taken_out():
    programme = TABLES / "programme.csv"
    built = kt.country_scenario(str(TABLES), programme=programme, iterations=1)
    later = kt.set_programme(kt.country_scenario(str(TABLES), iterations=1), programme)
    for name in ("adults_on_art", "hc_art_val", "PMTCT", "ctx_val", "idx_hm_elig", "ts_art_start"):
        np.testing.assert_array_equal(built[name].values, later[name].values, err_msg=name)
    # treatment saves lives: fewer HIV deaths of adults to take out of the all-cause mortality
    adults = {"year": 2020, "age_reached": slice(20, 50)}
    assert built["survival_probability"].sel(adults).mean() < later["survival_probability"].sel(adults).mean()
    assert "programme numbers set from" in built.attrs["history"]


def test_kestova_run_takes_a_programme_and_names_the_bad_row(tmp_path, capsys):
    bad = tmp_path / "bad.csv"
    bad.write_text(f"{HEADER}\n2010,adults,both,on_art,120,percent\n")
    assert cli_run.main(["--programme", str(bad), "-o", str(tmp_path), "--no-figure"]) == EXIT_INPUT
    assert f"{bad}, line 2, column 'value'" in capsys.readouterr().err
    good = tmp_path / "good.csv"
    good.write_text(f"{HEADER}\n2008,adults,both,on_art,123000,number\n")
    results = tmp_path / "r.nc"
    inputs = tmp_path / "inputs.nc"
    assert cli_run.main(["--programme", str(good), "--results", str(results), "--no-figure",
                         "--write-inputs", str(inputs)]) == EXIT_OK
    np.testing.assert_allclose(kt.load_parameters(inputs)["adults_on_art"].sel(year=2030).sum(), 123000)
