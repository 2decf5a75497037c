// Document tools.
