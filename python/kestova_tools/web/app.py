"""The page's ASGI application (Starlette): the page and its scripts, and a small JSON
interface over :mod:`.sessions`. Every value reaches the toolkit's own checks; what
they refuse comes back as ``{"error": message}`` with status 400, never a traceback.
Uploads are read as bytes (at most :data:`MAX_BODY_BYTES` a request), checked as a
parameter set or a fit; the server writes no file of its own."""

from __future__ import annotations

import io
import json
from collections.abc import Awaitable, Callable, MutableMapping
from functools import lru_cache
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Route

from ..errors import KestovaError, one_line
from .sessions import PageSession, Sessions, read_upload

__all__ = ["MAX_BODY_BYTES", "create_app", "plotly_script"]

MAX_BODY_BYTES = 20 * 1024 * 1024  # the largest request (an uploaded file) the server reads
STATIC = Path(__file__).parent / "static"
Scope = MutableMapping[str, Any]
ASGI = Callable[[Scope, Callable[[], Awaitable[Any]], Callable[[Any], Awaitable[None]]], Awaitable[None]]


def plotly_script() -> Path:
    """The chart library's script, as the ``plotly`` package ships it (no network)."""
    import plotly  # type: ignore[import-untyped]

    return Path(plotly.__file__).parent / "package_data" / "plotly.min.js"


class BodyLimit:
    """Refuses a request whose body is larger than ``limit`` bytes (status 413),
    whether it says so in its Content-Length or streams more than it."""

    def __init__(self, app: ASGI, limit: int = MAX_BODY_BYTES) -> None:
        self.app, self.limit = app, limit

    async def __call__(self, scope: Scope, receive: Callable[[], Awaitable[Any]],
                       send: Callable[[Any], Awaitable[None]]) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        size = f"{self.limit / 2**20:g} MB" if self.limit >= 2**20 else f"{self.limit} bytes"
        message = f"the request is larger than the limit of {size}"
        length = dict(scope.get("headers", [])).get(b"content-length")
        if length is not None and (not length.isdigit() or int(length) > self.limit):
            await JSONResponse({"error": message}, status_code=413)(scope, receive, send)
            return
        seen = 0

        async def counted() -> Any:
            nonlocal seen
            event = await receive()
            if event.get("type") == "http.request":
                seen += len(event.get("body", b""))
                if seen > self.limit:
                    raise _TooLarge(message)
            return event

        try:
            await self.app(scope, counted, send)
        except _TooLarge as exc:
            await JSONResponse({"error": str(exc)}, status_code=413)(scope, receive, send)


class _TooLarge(Exception):
    pass


def _refused(exc: BaseException, status: int = 400) -> JSONResponse:
    return JSONResponse({"error": one_line(exc)}, status_code=status)


@lru_cache(maxsize=8)
def _country(name: str) -> Any:
    """A country's parameter set, built once per process (read only: scenarios make new sets)."""
    from ..inputs.country import country_scenario

    return country_scenario(name)


@lru_cache(maxsize=1)
def _default() -> Any:
    from ..inputs.scenario import default_scenario

    return default_scenario()


def create_app(sessions: Sessions | None = None, limit: int = MAX_BODY_BYTES) -> BodyLimit:
    """The application: the page at ``/``, its interface under ``/api``."""
    states = Sessions() if sessions is None else sessions

    async def body(request: Request) -> dict[str, Any]:
        try:
            value = json.loads(await request.body())
        except (ValueError, UnicodeDecodeError):
            raise KestovaError("the request is not JSON") from None
        if not isinstance(value, dict):
            raise KestovaError("the request must be a JSON object")
        return value

    async def guarded(work: Callable[[], Awaitable[Response]]) -> Response:
        try:
            return await work()
        except KestovaError as exc:
            return _refused(exc)

    async def page(request: Request) -> Response:
        return FileResponse(STATIC / "index.html", headers={"Cache-Control": "no-store"})

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        files = {"app.js": STATIC / "app.js", "style.css": STATIC / "style.css", "plotly.min.js": plotly_script()}
        if name not in files:
            return JSONResponse({"error": f"no file {name}"}, status_code=404)
        return FileResponse(files[name])

    async def session(request: Request) -> Response:
        state = states.new()
        return JSONResponse({"session": state.id})

    async def countries(request: Request) -> Response:
        async def work() -> Response:
            from ..inputs.wpp import countries as names

            return JSONResponse({"countries": await run_in_threadpool(names)})
        return await guarded(work)

    def locked(state: PageSession, fn: Callable[[], Any]) -> Any:
        with state.lock:
            return fn()

    async def source(request: Request) -> Response:
        async def work() -> Response:
            given = await body(request)
            state = states.get(given.get("session"))
            kind = given.get("kind")
            if kind == "default":
                return JSONResponse(await run_in_threadpool(
                    locked, state, lambda: state.load(_default(), "the default scenario")))
            if kind == "country":
                name = given.get("country")
                if not isinstance(name, str) or not name.strip():
                    raise KestovaError("country must be a country's name")
                return JSONResponse(await run_in_threadpool(
                    locked, state, lambda: state.load(_country(name.strip()), f"country {name.strip()}")))
            raise KestovaError(f"kind must be 'default' or 'country', got {kind!r}")
        return await guarded(work)

    async def upload(request: Request) -> Response:
        async def work() -> Response:
            async with request.form(max_files=1, max_fields=4, max_part_size=limit) as form:
                state = states.get(form.get("session"))
                file = form.get("file")
                if file is None or isinstance(file, str):
                    raise KestovaError("no file uploaded (field 'file')")
                content = await file.read()
                name = Path(file.filename or "upload").name

            def load() -> Any:
                kind, base = read_upload(content, name)
                return state.load(base, f"{'fit' if kind == 'fit' else 'parameter set'} {name}")
            return JSONResponse(await run_in_threadpool(locked, state, load))
        return await guarded(work)

    async def scenario(request: Request) -> Response:
        async def work() -> Response:
            given = await body(request)
            state = states.get(given.get("session"))
            controls = given.get("controls")
            return JSONResponse(await run_in_threadpool(locked, state, lambda: state.compare(controls or {})))
        return await guarded(work)

    async def csv(request: Request) -> Response:
        async def work() -> Response:
            state = states.get(request.query_params.get("session"))
            table = request.query_params.get("table", "series")
            if table not in ("series", "averted"):
                raise KestovaError(f"table must be 'series' or 'averted', got {table!r}")
            series, averted = await run_in_threadpool(locked, state, state.tables)
            out = io.StringIO()
            (series if table == "series" else averted).to_csv(out, index=False, float_format="%.6g")
            return Response(out.getvalue(), media_type="text/csv", headers={
                "Content-Disposition": f'attachment; filename="kestova-{table}.csv"'})
        return await guarded(work)

    routes = [
        Route("/", page),
        Route("/static/{name}", static),
        Route("/api/session", session, methods=["POST"]),
        Route("/api/countries", countries),
        Route("/api/source", source, methods=["POST"]),
        Route("/api/upload", upload, methods=["POST"]),
        Route("/api/scenario", scenario, methods=["POST"]),
        Route("/api/csv", csv),
    ]
    return BodyLimit(Starlette(routes=routes), limit)
