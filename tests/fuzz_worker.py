"""Runs the cases of the property tests in a child process, so that a crash of the
extension ends that process and fails one test instead of ending the test run.

A case names a reference input set, the constructor arguments to replace (array
recipes or plain Python objects), the state arrays to use and the call to make.
The worker builds every object from the raw arguments (no conversion on the way),
makes the call and answers with an outcome: the exception raised and at which
stage, or digests of the results.

Protocol on the worker's stdin and stdout: pickled messages, each preceded by its
length as 8 little-endian bytes; one outcome per case. `Worker` is the parent's
side; run this file as a script for the child's side.
"""

from __future__ import annotations

import faulthandler
import hashlib
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

INT_FIELDS = {
    "art/idx_hm_elig", "art/adults_on_art_is_percent", "children/hc_art_elig_age",
    "children/hc_art_isperc", "children/PMTCT_input_is_percent", "children/mat_prev_input",
    "children/ctx_val_is_percent", "children/hc_art_is_age_spec",
}
COPY_FIELDS = {"art/idx_hm_elig", "art/h_art_stage_dur", "children/hc_art_elig_cd4"}
OPTION_KEYS = ("options/hts_per_year", "options/ts_art_start", "options/hAG_15plus")
GROUP_NAMES = {
    "demography": "Demography", "incidence": "Incidence", "natural_history": "NaturalHistory",
    "art": "Art", "children": "Children", "options": "Options",
}


def qualified_name(key: str) -> str:
    """ "art/dropout" -> "Art.dropout", the name the parameter checks use."""
    group, field = key.split("/")
    return f"{GROUP_NAMES[group]}.{field}"


# ---------------------------------------------------------------------------
# Array recipes

def array_spec(shape, dtype="float64", *, byteorder="=", order="F", step=1, writeable=True,
               subclass=False, fill=("reference",), as_list=False):
    """A recipe for an argument array; `materialise` makes it.

    fill: ("reference", pad) the reference values where the shapes overlap, pad
    (default NaN) elsewhere;
    ("const", c); ("random", seed, scale); ("special", seed) random values with NaN,
    infinities, huge and tiny numbers mixed in; ("flags", seed) random 0/1.
    step > 1 makes a strided view (every step-th element of the first axis).
    """
    return {
        "shape": tuple(int(n) for n in shape), "dtype": dtype, "byteorder": byteorder,
        "order": order, "step": step, "writeable": writeable, "subclass": subclass,
        "fill": tuple(fill), "as_list": as_list,
    }


class ArraySubclass(np.ndarray):
    """A trivial subclass: accepted wherever numpy.ndarray is."""


SPECIAL_VALUES = np.array(
    [0.0, -0.0, 1.0, -1.0, 0.5, np.nan, np.inf, -np.inf, 1e300, -1e300, 5e-324, 2.0**31, 7.0, 15.0]
)


def _values(spec, reference):
    shape = spec["shape"]
    fill = spec["fill"]
    kind = fill[0]
    if kind == "reference":
        out = np.full(shape, fill[1] if len(fill) > 1 else np.nan)
        if reference is not None:
            ref = np.asarray(reference, dtype=np.float64)
            if ref.ndim == len(shape):
                common = tuple(slice(0, min(a, b)) for a, b in zip(shape, ref.shape))
                out[common] = ref[common]
            elif ref.size and out.size:
                out = np.resize(ref.ravel(order="F"), out.size).reshape(shape, order="F")
        return out
    if kind == "const":
        return np.full(shape, fill[1], dtype=np.float64)
    rng = np.random.default_rng(fill[1])
    if kind == "random":
        return rng.uniform(-0.5, 1.5, shape) * fill[2]
    if kind == "special":
        return rng.choice(SPECIAL_VALUES, shape)
    if kind == "flags":
        return rng.integers(0, 2, shape).astype(np.float64)
    raise ValueError(f"unknown fill {fill!r}")


def _cast(values, dtype):
    values = np.asarray(values)  # a random fill of shape () comes as a NumPy scalar
    dtype = np.dtype(dtype)
    if dtype.kind in "iub":
        # NaN and out-of-range values have no integer value; take a fixed one.
        info = np.iinfo(dtype) if dtype.kind != "b" else None
        values = np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0)
        if info is not None:
            values = np.clip(values, info.min, info.max)
    with np.errstate(all="ignore"):
        return values.astype(dtype)


def materialise(spec, reference=None):
    """The array (or nested list) that a recipe describes."""
    if not isinstance(spec, dict) or "shape" not in spec:
        return spec  # a plain Python object, passed as it is
    values = _cast(_values(spec, reference), spec["dtype"])
    if spec["as_list"]:
        return values.tolist()
    dtype = values.dtype.newbyteorder(spec["byteorder"]) if spec["byteorder"] != "=" else values.dtype
    values = values.astype(dtype)
    step = spec["step"]
    if step > 1 and values.ndim:
        big_shape = (values.shape[0] * step,) + values.shape[1:]
        big = np.full(big_shape, values.flat[0] if values.size else 0, dtype=values.dtype,
                      order=spec["order"])
        big[::step] = values
        out = big[::step]
    else:
        out = np.array(values, order=spec["order"], copy=True)
    if spec["subclass"]:
        out = out.view(ArraySubclass)
    if not spec["writeable"]:
        out.flags.writeable = False
    return out


# ---------------------------------------------------------------------------
# Child side

def digest(arrays) -> str:
    """A digest of named arrays: equal digests mean equal names, shapes and bytes."""
    h = hashlib.sha256()
    for name, a in arrays:
        a = np.asarray(a)
        h.update(name.encode())
        h.update(str(a.shape).encode())
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


class _Runner:
    def __init__(self):
        import kestova
        import model_inputs

        self.kestova = kestova
        self.mi = model_inputs
        self._inputs = {}
        self._runs = {}

    def inputs(self, case_name):
        if case_name not in self._inputs:
            self._inputs[case_name] = self.mi.load_inputs(case_name)
        return {k: (v.copy(order="F") if isinstance(v, np.ndarray) else v)
                for k, v in self._inputs[case_name].items()}

    def parameters(self, values):
        """Builds a Parameters object from raw constructor arguments (no conversion)."""
        k, mi = self.kestova, self.mi
        groups = {g: mi.CLASSES[g](*[values[f"{g}/{f}"] for f in fields])
                  for g, fields in mi.GROUP_FIELDS.items()}
        options = k.Options(*[values[key] for key in OPTION_KEYS])
        base = k.BaseModelParameters(options, groups["demography"], groups["incidence"],
                                     groups["natural_history"], groups["art"])
        return k.Parameters(base, k.ChildModelParameters(groups["children"]))

    def default_values(self, case_name):
        values = self.inputs(case_name)
        for key in list(values):
            field = key.split("/")[1]
            if field in self.mi.INT_SCALARS or key in OPTION_KEYS:
                values[key] = int(values[key])
            elif field in self.mi.FLOAT_SCALARS:
                values[key] = float(values[key])
        return values

    def base_run(self, case_name):
        """The states of steps 0..60 of the unchanged reference input set."""
        if case_name not in self._runs:
            params = self.parameters(self.default_values(case_name))
            self._runs[case_name] = self.kestova.run_model_cpp(params, 61, list(range(61)))
        return self._runs[case_name]

    def state_arrays(self, case_name, spec, time_step):
        """State arrays: zeros, the state of step time_step - 1 of the reference run
        ("run"), or zeros with some arrays replaced by recipes."""
        arrays = self.mi.zero_state_arrays()
        mode = spec.get("mode", "zero") if spec else "zero"
        if mode == "run" and isinstance(time_step, (int, np.integer)) and 1 <= time_step <= 61:
            run = self.base_run(case_name)
            for name, shape in self.mi.STATE_SHAPES.items():
                arrays[name] = np.array(run[name][..., time_step - 1].reshape(shape, order="F"),
                                        order="F")  # a copy: never the cached run's memory
        for name, recipe in (spec or {}).get("replace", {}).items():
            arrays[name] = materialise(recipe, arrays.get(name))
        return arrays

    def state(self, arrays):
        mi, k = self.mi, self.kestova
        base = k.BaseModelState(**{n: arrays[n] for n in mi.BASE_STATE_SHAPES})
        children = k.ChildModelState(**{n: arrays[n] for n in mi.CHILD_STATE_SHAPES})
        return k.State(base, children)

    def run(self, case):
        outcome = {"status": "ok", "stage": None, "curr_written": []}
        self.last_written = []
        stage = ["recipe"]
        try:
            values = self.values(case["base"], case.get("replace", {}))
            stage[0] = "parameters"
            outcome["digest"], outcome["curr_written"], outcome["shapes"] = self._staged(
                case, values, stage)
            if case.get("repeat"):
                outcome["repeat_digest"] = self._staged(case, values, stage)[0]
            if case.get("compare_with_base"):
                stage[0] = "recipe"
                base_values = self.values(case["base"], case.get("base_replace", {}))
                stage[0] = "base"
                outcome["base_digest"] = self._staged(case, base_values, stage)[0]
        except Exception as err:  # every exception is an outcome to report
            # pybind11's messages repeat every argument; their start says it all
            outcome.update(status="error", stage=stage[0], type=type(err).__name__,
                           message=str(err)[:1500], curr_written=self.last_written)
        return outcome

    def values(self, case_name, replace):
        values = self.default_values(case_name)
        reference = self._inputs[case_name]
        for key, recipe in replace.items():
            values[key] = materialise(recipe, reference.get(key))
        return values

    def _staged(self, case, values, stage):
        # Records in stage[0] how far the case got before an exception.
        k = self.kestova
        params = self.parameters(values)
        name = case["call"][0]
        if name == "run_model_cpp":
            _, proj_years, save_steps = case["call"]
            stage[0] = "call"
            result = k.run_model_cpp(params, proj_years, save_steps)
            shapes = {key: np.shape(v) for key, v in result.items()}
            return digest(result.items()), [], shapes
        time_step = case["call"][1] if name == "project_single_year_cpp" else 1
        stage[0] = "state"
        curr_arrays = self.state_arrays(case["base"], case.get("state_curr"), time_step)
        next_arrays = self.state_arrays(case["base"], case.get("state_next"), time_step)
        curr, nxt = self.state(curr_arrays), self.state(next_arrays)
        before = {n: np.asarray(a).tobytes() for n, a in curr_arrays.items()}
        stage[0] = "call"
        try:
            if name == "project_single_year_cpp":
                k.project_single_year_cpp(time_step, params, curr, nxt)
            else:
                k.set_initial_state_cpp(curr, params)
        finally:
            self.last_written = [n for n, a in curr_arrays.items()
                                 if name == "project_single_year_cpp"
                                 and np.asarray(a).tobytes() != before[n]]
        target = next_arrays if name == "project_single_year_cpp" else curr_arrays
        return digest(sorted(target.items())), self.last_written, None


def _read_message(stream):
    header = stream.read(8)
    if len(header) < 8:
        return None
    (size,) = struct.unpack("<Q", header)
    return pickle.loads(stream.read(size))


def _write_message(stream, obj):
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def main():
    faulthandler.enable()  # a crash prints the Python stack to stderr
    sys.path.insert(0, str(HERE))
    runner = _Runner()
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr  # stray prints must not corrupt the protocol
    while (case := _read_message(stdin)) is not None:
        _write_message(stdout, runner.run(case))


# ---------------------------------------------------------------------------
# Parent side

class WorkerCrashed(AssertionError):
    pass


class Worker:
    """A child process that runs cases; restarted after a crash."""

    def __init__(self, timeout=120.0):
        self.timeout = timeout
        self.proc = None
        self.stderr = None

    def _start(self):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "fuzz_worker.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            env=os.environ.copy(),
        )

    def _stderr_tail(self, limit=6000):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-limit:]

    def __call__(self, case):
        if self.proc is None or self.proc.poll() is not None:
            self._start()
        try:
            _write_message(self.proc.stdin, case)
            ready, _, _ = select.select([self.proc.stdout], [], [], self.timeout)
            outcome = _read_message(self.proc.stdout) if ready else None
        except (BrokenPipeError, EOFError, pickle.UnpicklingError, struct.error):
            outcome = None
        if outcome is None:
            timed_out = self.proc.poll() is None
            if timed_out:
                self.proc.kill()
            code = self.proc.wait()
            what = f"took over {self.timeout:.0f} s" if timed_out else f"died with status {code}"
            tail = self._stderr_tail()
            self.proc = None
            raise WorkerCrashed(f"the case {what}:\n{case!r}\n--- worker stderr ---\n{tail}")
        return outcome

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    main()
