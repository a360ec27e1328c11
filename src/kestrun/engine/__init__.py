"""Engines that run behaviour trees: one tree per engine, or many trees on worker threads."""
