"""The command lines: ``kestova-run`` (:mod:`.run`, with its batch mode in
:mod:`.batch`) and ``kestova-fit`` (:mod:`.fit`), on what they share (:mod:`.common`).
``python -m kestova_tools.cli`` is ``kestova-run``."""
