"""`python -m flipcore`: see flipcore.apps.cli."""

import sys

from flipcore.apps.cli import main

sys.exit(main())
