// Minisign signature verification.
