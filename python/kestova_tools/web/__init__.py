"""The scenario page: a local web server (``kestova-app``) whose page projects a
baseline and one what-if while the user moves its controls, with charts of the key
indicators and the table of infections and deaths averted.

:mod:`.sessions` holds each browser tab's own state (its baseline, projected once, and
its last comparison); :mod:`.app` is the ASGI application (Starlette) that turns the
page's requests into scenarios and the toolkit's errors into messages; :mod:`.server`
the command line that serves it (uvicorn). Nothing below this package knows HTTP.
"""
