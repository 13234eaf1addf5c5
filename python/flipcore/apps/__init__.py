"""The applications: the command line and its commands, the terminal game,
the web board, the protocol servers and clients with matches, and batch work."""
