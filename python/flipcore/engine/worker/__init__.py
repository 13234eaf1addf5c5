"""The engine in a worker process: searches that never freeze the caller::

    from flipcore.engine.worker import WorkerEngine

    with WorkerEngine(path, depth=6) as engine:
        search = engine.start(position, seconds=0.5)
        for p in search.progress():
            print(p.depth, p.value, p.best, p.pv)
        result = search.result()

`WorkerEngine` gives the same answers as the in-process `flipcore.Engine`
(both use `flipcore.engine.search`), keeps time budgets as hard limits, reports
progress per depth, cancels at once and answers `ping` while it searches.
"""

from flipcore.engine.search import MoveValue, Progress, SearchResult
from flipcore.engine.worker.load_watch import LoadProgress
from flipcore.engine.worker.worker_engine import WorkerEngine
from flipcore.engine.worker.worker_errors import SearchCancelled, WorkerError
from flipcore.engine.worker.handle import Search

__all__ = ["LoadProgress", "MoveValue", "Progress", "Search", "SearchCancelled", "SearchResult", "WorkerEngine", "WorkerError"]
