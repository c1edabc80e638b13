"""Computing on clusters: connections to dask clusters, the direct connections to
their workers, and the settings needed before any array exists."""
