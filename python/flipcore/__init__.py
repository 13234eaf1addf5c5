"""flipcore: a Reversi engine and the tools around it."""
