"""The web board: a local server for playing and analysing in a browser.

`python -m flipcore serve` starts it (see `server.serve`). The server is a
Starlette application on uvicorn: the page and its script, style and icon
come from `static/` in this package, and everything else goes over one
websocket per page, whose session (`page`) owns that page's game and whose
connection (`connection`) writes to it through a bounded outbox. All pages
share one worker engine, which owns the AI data file; their searches wait in
one queue (`searches`) that serves the pages in turn and bounds every search
in time, and that starts (or restarts) the worker off the event loop.
"""
