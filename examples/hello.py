"""Imports the SDK and shows its version record."""
import logging

logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")

import ze_zidev_ivo  # noqa: E402

print("module:", ze_zidev_ivo.__name__)
