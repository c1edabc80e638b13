"""Building a parameter set: the built-in default scenario, and the demography it is
made from."""
