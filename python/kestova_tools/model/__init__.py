"""The fast path: one :class:`~kestova_tools.model.projection.Projection` per parameter
set, its inputs changed in place, runs and indicators as NumPy arrays; and the labelled
run built on it."""
