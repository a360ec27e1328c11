"""Tests of the stand-in behaviour-tree core."""
