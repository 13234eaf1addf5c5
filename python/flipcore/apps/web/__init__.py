"""The web board: a local server for playing and analysing in a browser.

`python -m flipcore serve` starts it (see `server.serve`). The server is a
Starlette application on uvicorn: the page and its script and style come
from `static/` in this package, and everything else goes over one websocket
per page, whose session owns that page's game. All pages share one worker
engine, which owns the AI data file; their searches wait in one queue.
"""
