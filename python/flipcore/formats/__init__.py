"""Game files: GGF (the Generic Game Format of GGS and NBoard), the WTHOR
tournament database, and the collections of games the batch tools read."""
