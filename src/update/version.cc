// Release version comparison.
