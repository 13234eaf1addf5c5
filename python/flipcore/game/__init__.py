"""The game itself: positions, notation, the rules, records, a game in
progress (`Board`), openings, simple opponents, and the package's one value
scale. Nothing here searches or touches a file; every other layer builds on it."""
