import varno_bacnet


def test_module_doc():
    assert varno_bacnet.__doc__ == "The `varno_bacnet` Python module."


def test_module_defines_no_functions():
    public = [name for name in dir(varno_bacnet) if not name.startswith("_")]
    assert all(not callable(getattr(varno_bacnet, name)) or isinstance(getattr(varno_bacnet, name), type)
               for name in public)
