"""What the installed distribution declares: its license (with the license texts) and the extras users install."""

from importlib import metadata


def test_license_texts_ship_with_the_distribution():
    dist = metadata.distribution("torvane2")
    assert dist.metadata["License-Expression"] == "LGPL-3.0-or-later"
    texts = {f.name: f for f in dist.files if f.parent.name == "licenses"}
    assert sorted(texts) == ["LICENSE", "LICENSE.GPL-3"]
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in texts["LICENSE"].read_text()
    assert "GNU GENERAL PUBLIC LICENSE" in texts["LICENSE.GPL-3"].read_text()


def test_extras_bring_what_the_dialect_and_pandas_import():
    requires = metadata.requires("torvane2")
    assert 'sqlalchemy[asyncio]>=2.0; extra == "sqlalchemy"' in requires
    assert {'pandas; extra == "pandas"', 'sqlalchemy>=2.0; extra == "pandas"'} <= set(requires)
