"""Sphinx configuration of the flipcore documentation (`./dev docs` builds it)."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

from flipcore.version import __version__  # noqa: E402

project = "flipcore"
author = "the flipcore developers"
release = version = __version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx_autodoc_typehints",
    "sphinx_rtd_theme",
]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "strength"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": True}
# Type hints go into the descriptions, where they read as prose.
autodoc_typehints = "description"
typehints_fully_qualified = False
always_document_param_types = False
# The docstrings are plain text with lists; nothing in them is a cross-reference
# target, so unresolved names in signatures are not worth a warning.
nitpicky = False

html_theme = "sphinx_rtd_theme"
html_title = f"flipcore {version}"
html_static_path: list[str] = []
