"""`python -m flipcore`: see flipcore.cli."""

import sys

from .cli import main

sys.exit(main())
