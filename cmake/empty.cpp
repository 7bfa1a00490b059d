// Placeholder for a package that has only headers so far.
