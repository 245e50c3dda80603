"""Shared fixtures of the end-to-end tests: where the zglos binary is."""

import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def zglos():
    """Path of the zglos binary under test (CTest passes it in ZGLOS)."""
    path = os.environ.get("ZGLOS", str(REPO / "build" / "zglos"))
    assert os.access(path, os.X_OK), f"no zglos binary at {path}; build it first"
    return path
