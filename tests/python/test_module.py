import ze_zidev_ivo


def test_imports():
    assert ze_zidev_ivo.__name__ == "ze_zidev_ivo"
