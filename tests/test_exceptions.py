import pytest

import varno_bacnet as v

SUBCLASSES = ["BacnetProtocolError", "BacnetTimeoutError", "BacnetRejectError", "BacnetAbortError"]


@pytest.mark.parametrize("name", ["BacnetError"] + SUBCLASSES)
def test_exception_classes_are_qualified_and_bare(name):
    cls = getattr(v, name)
    assert cls.__module__ == "varno_bacnet"
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class 'varno_bacnet.{name}'>"
    assert cls.__doc__ is None
    error = cls("text")
    assert error.args == ("text",)
    assert str(error) == "text"


def test_hierarchy():
    assert v.BacnetError.__bases__ == (Exception,)
    assert not issubclass(v.BacnetError, (RuntimeError, ValueError))
    for name in SUBCLASSES:
        cls = getattr(v, name)
        assert cls.__bases__ == (v.BacnetError,)
        with pytest.raises(v.BacnetError):
            raise cls("caught by the base")
