// Collection and search tools.
