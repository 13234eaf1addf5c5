"""Pictures and words: boards as text and SVG, evaluation plots, and the
wording of values, results and answers that every front end shares."""
