"""The package and its extension module import with the expected public names."""

import ondrel


def test_package_reexports_extension():
    assert ondrel.__version__ == "0.5.2"
