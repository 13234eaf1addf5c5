"""The subcommands of `python -m flipcore`, one module each."""
