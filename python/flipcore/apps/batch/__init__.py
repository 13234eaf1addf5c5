"""Batch work: analysing game collections and filling the AI data file,
on many local processes or on the workers of a Dask cluster.

- inputs (flipcore.formats): game records (one per line), WTHOR files and
  GGF files, told apart by their content and read into `GameRecord`s, with
  every malformed game an `InputProblem` and every doubt a note;
- plan and jobs: chunks of about equal search time;
- search: what a worker does with a chunk, from an empty table under the
  target's keys, handing back its part of the table;
- executors: local worker processes, or a Dask cluster;
- run: the coordinator, with its resumable, locked run directory and the
  merge of the parts into the AI data file, after the rows are written;
- output and summary: the rows, and the per-player and per-game tables
  (docs/batch.md is their schema).
"""

from flipcore.apps.batch.book import game_positions, reachable_positions
from flipcore.formats.collection import Collection, GameRecord, InputProblem
from flipcore.formats.inputs import read_input, read_inputs, read_records
from flipcore.apps.batch.jobs import Budget, Job, Outcome
from flipcore.formats.wthor import WthorGame, read_wthor, write_wthor

__all__ = [
    "Budget",
    "Collection",
    "GameRecord",
    "InputProblem",
    "Job",
    "Outcome",
    "WthorGame",
    "game_positions",
    "reachable_positions",
    "read_input",
    "read_inputs",
    "read_records",
    "read_wthor",
    "write_wthor",
]
