"""Calibration: fitting the adult incidence curve to HIV prevalence observations
(household surveys, antenatal clinics), with posterior draws and their uncertainty.

:func:`fit` is the entry point; :func:`read_data` checks a table of observations;
``logistic`` and ``spline`` are the incidence curve models (:mod:`.incidence` documents
their priors), ``transmission`` the model driven by transmission (:mod:`.transmission`);
:class:`AgeSexPattern` the age and sex pattern of incidence a fit may learn (:mod:`.pattern`);
:mod:`.posterior` the likelihood; :mod:`.sampling` the mode search and the ensemble sampler (on the direct connections to a cluster's workers of
:mod:`kestova_tools.compute.remote`).
"""

from ..errors import DisagreementWarning
from .comparison import compare_models
from .data import DataError, read_data
from .fitting import QUANTILES, Fit, FitError, fit, load_fit
from .incidence import (
    IncidenceModel,
    LogisticIncidence,
    SplineIncidence,
    incidence_model,
)
from .pattern import AgeSexPattern
from .posterior import Posterior
from .sampling import ConvergenceWarning
from .simulate import simulate_surveys
from .transmission import TransmissionIncidence

__all__ = [
    "AgeSexPattern", "ConvergenceWarning", "DataError", "compare_models", "DisagreementWarning", "Fit", "FitError", "IncidenceModel", "LogisticIncidence",
    "Posterior", "QUANTILES", "SplineIncidence", "fit", "incidence_model", "load_fit", "read_data",
    "simulate_surveys", "TransmissionIncidence",
]
