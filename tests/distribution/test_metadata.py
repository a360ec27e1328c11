"""The installed distribution's metadata agrees with the package and with itself."""

import importlib.metadata
import re

from packaging.specifiers import SpecifierSet

import kestrun

METADATA = importlib.metadata.metadata("kestrun")


def test_version_is_the_packages_own():
    assert kestrun.__version__ == METADATA["Version"]


def test_requires_python_admits_exactly_the_classified_versions():
    matches = (re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c) for c in METADATA.get_all("Classifier"))
    classified = {m[1] for m in matches if m}
    requires = SpecifierSet(METADATA["Requires-Python"])
    admitted = {f"3.{minor}" for minor in range(30) if f"3.{minor}.0" in requires}
    assert admitted == classified
