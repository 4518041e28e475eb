"""The package's version, from its installed metadata."""

from importlib import metadata

# What a copy that was never installed (a source tree on sys.path) reports.
UNKNOWN_VERSION = "0+unknown"


def package_version() -> str:
    try:
        return metadata.version("quelm")
    except metadata.PackageNotFoundError:
        return UNKNOWN_VERSION
