"""``kestova-app``: serve the scenario page on this machine (uvicorn) and print the
address to open."""

from __future__ import annotations

import argparse
import ipaddress
import socket
import sys
from collections.abc import Sequence

__all__ = ["main", "build_parser", "is_loopback", "DEFAULT_HOST", "DEFAULT_PORT"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8750


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestova-app",
        description="Serve the kestova scenario page: a baseline and a what-if projected while you move its "
                    "controls (treatment of adults and children, prevention of vertical transmission, a factor "
                    "on incidence), with charts, the infections and deaths averted, and downloads.")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help=f"address to listen on (default {DEFAULT_HOST}: this machine only; any other "
                             "address lets other machines reach the page, and prints a warning)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"port to listen on (default {DEFAULT_PORT}; 0: a free one)")
    return parser


def is_loopback(host: str) -> bool:
    """Whether ``host`` names this machine only."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if not 0 <= args.port <= 65535:
        print(f"kestova-app: error: --port must be 0-65535, got {args.port}", file=sys.stderr)
        return 2
    if not is_loopback(args.host):
        print(f"kestova-app: warning: listening on {args.host}, not on the loopback address: anyone who can "
              "reach this machine on that address can use the page and upload files to it", file=sys.stderr)
    import uvicorn

    from .app import create_app

    sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((args.host, args.port))
    except OSError as exc:
        print(f"kestova-app: error: cannot listen on {args.host}:{args.port}: {exc.strerror or exc}",
              file=sys.stderr)
        return 1
    port = sock.getsockname()[1]
    shown = f"[{args.host}]" if ":" in args.host else args.host
    print(f"kestova-app: the scenario page is at http://{shown}:{port}/ (Ctrl-C stops it)", flush=True)
    config = uvicorn.Config(create_app(), log_level="warning", access_log=False)
    try:
        uvicorn.Server(config).run(sockets=[sock])
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
