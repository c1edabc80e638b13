"""The figures of runs and batches: the summary of a run, the fan chart of a batch. The
figure of a fit is the fit's own (:mod:`kestova_tools.calibration.figure`)."""
