"""Reading and checking prevalence observations: every malformed row gives one line
naming the row and the column."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from kestova_tools.calibration.data import DataError, DataWarning, data_interval, read_data

YEARS = np.arange(1970, 2031)
HEADER = "year,sex,age_min,age_max,prevalence,se,n,source\n"
GOOD = "2000,both,15,49,0.12,0.005,,survey\n"


def test_reads_csv_dataframe_and_dataset_alike(tmp_path):
    rows = {"year": [1995, 2000, 2005], "sex": ["both", "Female", " male"], "age_min": [15, 15, 20],
            "age_max": [49, 24, 80], "prevalence": [0.1, 0.0, 0.2], "n": [5000, 400, 1000]}
    frame = pd.DataFrame(rows)
    path = tmp_path / "survey.csv"
    frame.to_csv(path, index=False)
    results = [read_data(path, YEARS), read_data(frame, YEARS),
               read_data(xr.Dataset({k: ("row", v) for k, v in rows.items()}), YEARS)]
    for got in results:
        pd.testing.assert_frame_equal(got, results[0])
    got = results[0]
    assert list(got["sex"]) == ["both", "female", "male"]
    assert list(got["source"]) == ["survey"] * 3  # the default source
    # se from n (binomial); a prevalence of 0 moves to the empirical logit's value
    assert got["se"][0] == pytest.approx(math.sqrt(0.1 * 0.9 / 5000))
    assert got["prevalence_used"][1] == pytest.approx(0.5 / 401)
    assert got["se"][1] == pytest.approx(math.sqrt((0.5 / 401) * (1 - 0.5 / 401) / 400))
    assert got["prevalence"][1] == 0.0


def test_se_is_used_when_both_given():
    got = read_data(pd.DataFrame({"year": [2000], "sex": ["both"], "age_min": [15], "age_max": [49],
                                  "prevalence": [0.1], "se": [0.02], "n": [100]}), YEARS)
    assert got["se"][0] == 0.02 and got["n"][0] == 100


@pytest.mark.parametrize("row, message", [
    ("1960,both,15,49,0.12,0.005,,survey", "line 3, column 'year': 1960 is outside the projection 1970-2030"),
    ("2031,both,15,49,0.12,0.005,,survey", "line 3, column 'year': 2031 is outside"),
    ("2000.5,both,15,49,0.12,0.005,,survey", "line 3, column 'year': expected a whole number"),
    ("x,both,15,49,0.12,0.005,,survey", "line 3, column 'year': expected a number, got 'x'"),
    ("2000,all,15,49,0.12,0.005,,survey", "line 3, column 'sex': expected one of male, female, both"),
    ("2000,both,-1,49,0.12,0.005,,survey", "line 3, column 'age_min': age -1 is outside the ages 0-80 of survey rows"),
    ("2000,both,15,81,0.12,0.005,,survey", "line 3, column 'age_max': age 81 is outside the ages 0-80"),
    ("2000,female,14,49,0.12,0.005,,anc", "line 3, column 'age_min': age 14 is outside the ages 15-80 of anc rows"),
    ("2000,both,30,20,0.12,0.005,,survey", "line 3, column 'age_max': 20 is below age_min 30"),
    ("2000,both,15,49,1.2,0.005,,survey",
     "line 3, column 'prevalence': 1.2 is not a fraction in [0, 1] (it looks like a percentage: 0.012)"),
    ("2000,both,15,49,22.7,0.005,,survey", "22.7 is not a fraction in [0, 1] (it looks like a percentage: 0.227)"),
    ("2000,both,15,49,-0.1,0.005,,survey", "line 3, column 'prevalence'"),
    ("2000,both,15,49,nan,0.005,,survey", "line 3, column 'prevalence': expected a finite number"),
    ("2000,both,15,49,,0.005,,survey", "line 3, column 'prevalence': missing value"),
    ("2000,both,15,49,0.12,0,,survey", "line 3, column 'se': the standard error must be positive"),
    ("2000,both,15,49,0.12,-1,,survey", "line 3, column 'se'"),
    ("2000,both,15,49,0.12,,0,survey", "line 3, column 'n': the sample size must be positive"),
    ("2000,both,15,49,0.12,,,survey", "line 3, column 'se': missing value (give se or n)"),
    ("2000,both,15,49,0,0.01,,survey", "line 3, column 'n': a prevalence of 0 needs the sample size n"),
    ("2000,both,15,49,0.12,0.005,,clinic", "line 3, column 'source': expected one of survey, anc"),
    ("2000,male,15,49,0.12,0.005,,anc", "line 3, column 'sex': antenatal clinic rows are women"),
])
def test_malformed_rows_give_one_line_naming_row_and_column(tmp_path, row, message):
    path = tmp_path / "bad.csv"
    path.write_text(HEADER + GOOD + row + "\n" + GOOD)
    with pytest.raises(DataError) as caught:
        read_data(path, YEARS)
    text = str(caught.value)
    assert "\n" not in text
    assert text.startswith(f"{path}, ") and message in text


def test_rows_of_a_table_are_counted_from_zero():
    frame = pd.DataFrame({"year": [2000, 2000], "sex": ["both", "both"], "age_min": [15, 15],
                          "age_max": [49, 49], "prevalence": [0.1, 2.0], "se": [0.01, 0.01]})
    with pytest.raises(DataError, match=r"^data, row 1, column 'prevalence'"):
        read_data(frame, YEARS)


@pytest.mark.parametrize("header, message", [
    ("year,sex,age_min,age_max,se\n", "missing column 'prevalence'"),
    ("sex,age_min,age_max,prevalence,se\n", "missing column 'year'"),
    ("year,sex,age_min,age_max,prevalence\n", "missing column 'se' or 'n'"),
])
def test_missing_columns(tmp_path, header, message):
    path = tmp_path / "bad.csv"
    path.write_text(header + "2000,both,15,49,0.1\n")
    with pytest.raises(DataError, match=message) as caught:
        read_data(path, YEARS)
    assert "separate" not in str(caught.value)  # no delimiter hint for a comma-separated file


@pytest.mark.parametrize("text, message", [
    # decimal points: the whole file reads as one column
    ("year;sex;age_min;age_max;prevalence;se\n2000;both;15;49;0.1;0.01\n",
     "missing column 'year' (needs year, sex, age_min, age_max, prevalence and se or n); "
     "the file seems to separate its columns with semicolons (';'), not commas"),
    # decimal commas: rows of more fields than the header, which the reader cannot parse
    ("year;sex;age_min;age_max;prevalence;se\n2000;both;15;49;0,1;0,01\n2005;both;15;49;0,2;0,01\n",
     "with semicolons (';'), not commas"),
    ("year\tsex\tage_min\tage_max\tprevalence\tse\n2000\tboth\t15\t49\t0.1\t0.01\n",
     "with tabs ('\\t'), not commas"),
])
def test_another_delimiter_is_named(tmp_path, text, message):
    path = tmp_path / "semicolons.csv"
    path.write_text(text)
    with pytest.raises(DataError) as caught:
        read_data(path, YEARS)
    assert message in str(caught.value) and "\n" not in str(caught.value)


def test_unreadable_empty_and_missing_files(tmp_path):
    empty = tmp_path / "empty.csv"
    empty.write_text("")
    with pytest.raises(DataError, match="not a readable CSV file"):
        read_data(empty, YEARS)
    header_only = tmp_path / "header.csv"
    header_only.write_text(HEADER)
    with pytest.raises(DataError, match="no observations"):
        read_data(header_only, YEARS)
    with pytest.raises(FileNotFoundError, match="data file not found"):
        read_data(tmp_path / "nowhere.csv", YEARS)
    with pytest.raises(TypeError):
        read_data([1, 2, 3], YEARS)


@pytest.mark.parametrize("rows, message", [
    ([GOOD, "2005,female,15,49,0.1,,800,anc\n", GOOD],
     "line 4: repeats line 2 (survey 2000, both, ages 15-49, prevalence 0.12)"),
    ([GOOD, " 2000 , Both ,15,49,0.120,0.005,,\n"], "line 3: repeats line 2"),  # the same once read
    ([GOOD, "2000,both,15,49,0.13,0.005,,survey\n", GOOD.replace(",survey", ",")], "line 4: repeats line 2"),
    ([GOOD, "2000,both,15,49,0.12,0.006,,survey\n", "2000,both,15,24,0.12,0.005,,survey\n"], None),
])
def test_a_row_that_repeats_an_earlier_one_is_refused_by_its_line(tmp_path, rows, message):
    path = tmp_path / "data.csv"
    path.write_text(HEADER + "".join(rows))
    if message is None:  # rows apart in any value are observations of their own
        assert len(read_data(path, YEARS)) == len(rows)
        return
    with pytest.raises(DataError, match="an observation is given once") as caught:
        read_data(path, YEARS)
    assert str(caught.value).startswith(f"{path}, {message}")
    frame = pd.read_csv(path, dtype=str, keep_default_na=False)
    with pytest.raises(DataError, match=r"^data, row \d: repeats row 0 "):
        read_data(frame, YEARS)


@pytest.mark.parametrize("prevalences, named", [
    ([0.9, 0.4, 0.7, 0.5], "lines 2, 4: prevalence above 0.6"),
    ([0.61, 0.2, 0.1, 0.05], "line 2: prevalence above 0.6"),
    ([0.9] * 12 + [0.1], "lines 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 and 2 more: prevalence above 0.6"),
])
def test_prevalences_that_look_like_percentages_are_warned_about_by_line(tmp_path, prevalences, named):
    path = tmp_path / "percent.csv"
    path.write_text(HEADER + "".join(f"{2000 + i},both,15,49,{p},,1000,survey\n" for i, p in enumerate(prevalences)))
    with pytest.warns(DataWarning) as caught:
        checked = read_data(path, YEARS)
    (warning,) = caught
    text = str(warning.message)
    assert text.startswith(f"{path}, {named}") and "divide it by 100" in text and "\n" not in text
    with warnings.catch_warnings():  # once checked, the table is not warned about again
        warnings.simplefilter("error")
        pd.testing.assert_frame_equal(read_data(checked, YEARS), checked)


def test_fractions_up_to_the_threshold_read_without_a_warning():
    frame = pd.DataFrame({"year": [2000, 2005], "sex": ["female", "female"], "age_min": [30, 15],
                          "age_max": [34, 49], "prevalence": [0.6, 0.0], "n": [500, 800]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(read_data(frame, YEARS)) == 2


@pytest.mark.parametrize("value, source, expected", [
    ("", "anc", 0.2), ("", "survey", 0.0), ("0.35", "anc", 0.35), ("0.1", "survey", 0.1), ("0", "anc", 0.0),
    ("-0.1", "anc", "line 2, column 'nonsampling_sd': the non-sampling error must be 0 or more"),
    ("x", "anc", "line 2, column 'nonsampling_sd': expected a number, got 'x'"),
])
def test_the_non_sampling_error_of_a_row(tmp_path, value, source, expected):
    path = tmp_path / "data.csv"
    sex = "female" if source == "anc" else "both"
    path.write_text(HEADER.replace("\n", ",nonsampling_sd\n") + f"2000,{sex},15,49,0.12,0.005,,{source},{value}\n")
    if isinstance(expected, str):
        with pytest.raises(DataError, match=expected):
            read_data(path, YEARS)
    else:
        assert read_data(path, YEARS)["nonsampling_sd"][0] == expected


def test_data_interval_widens_with_the_non_sampling_error_and_stays_quiet_at_the_edges():
    p, se = np.array([0.2, 0.0, 1.0, 1e-9]), np.array([0.01, 0.01, 0.01, 0.5])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lo, hi = data_interval(p, se)
        lo2, hi2 = data_interval(p, se, np.array([0.2, 0.0, 0.0, 0.0]))
    s = 0.01 / 0.16
    z = math.log(0.25)
    assert (lo[0], hi[0]) == pytest.approx((1 / (1 + math.exp(-(z - 1.959964 * s))),
                                            1 / (1 + math.exp(-(z + 1.959964 * s)))), rel=1e-6)
    s2 = math.hypot(s, 0.2)
    assert (lo2[0], hi2[0]) == pytest.approx((1 / (1 + math.exp(-(z - 1.959964 * s2))),
                                              1 / (1 + math.exp(-(z + 1.959964 * s2)))), rel=1e-6)
    assert np.all((lo >= 0) & (lo <= p) & (hi >= p) & (hi <= 1))
