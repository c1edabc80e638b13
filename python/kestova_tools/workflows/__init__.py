"""Work built on projections: batch draws and their summaries, the natural history a
parameter set implies."""
