"""Stand-in for the in-house core library (only the parts this repository uses)."""
