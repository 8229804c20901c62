import pytest

import varno_bacnet as v

# Every class with its width and two of its constants.
CLASSES = [
    ("ObjectType", 2**32 - 1, {"ANALOG_INPUT": 0, "COLOR_TEMPERATURE": 64}),
    ("PropertyIdentifier", 2**32 - 1, {"PRESENT_VALUE": 85, "DEFAULT_COLOR": 510}),
    ("ErrorClass", 2**16 - 1, {"DEVICE": 0, "COMMUNICATION": 7}),
    ("ErrorCode", 2**16 - 1, {"OTHER": 0, "UNKNOWN_PROPERTY": 32}),
    ("AuditOperation", 2**32 - 1, {"READ": 0, "GENERAL": 15}),
    ("EnableDisable", 2**32 - 1, {"ENABLE": 0, "DISABLE_INITIATION": 2}),
    ("ReinitializedState", 2**32 - 1, {"COLDSTART": 0, "ACTIVATE_CHANGES": 7}),
    ("Segmentation", 2**8 - 1, {"BOTH": 0, "NONE": 3}),
    ("LifeSafetyOperation", 2**32 - 1, {"NONE": 0, "UNSILENCE_VISUAL": 9}),
    ("EventState", 2**32 - 1, {"NORMAL": 0, "OFFNORMAL": 2}),
    ("EnrollmentSummaryEventStateFilter", 2**32 - 1, {"OFFNORMAL": 0, "NORMAL": 2}),
    ("EventType", 2**32 - 1, {"CHANGE_OF_BITSTRING": 0, "NONE": 20}),
    ("MessagePriority", 2**32 - 1, {"NORMAL": 0, "URGENT": 1}),
]


@pytest.mark.parametrize("name, maximum, constants", CLASSES)
def test_class_behaviour(name, maximum, constants):
    cls = getattr(v, name)
    for constant, raw in constants.items():
        value = getattr(cls, constant)
        assert type(value) is cls
        assert value.to_raw() == raw
        assert value is getattr(cls, constant)  # one object per constant
        assert repr(value) == str(value) == f"{name}.{constant}"
        assert cls.from_raw(raw) == value
    assert cls.from_raw(maximum).to_raw() == maximum
    assert cls.from_raw(value=maximum).to_raw() == maximum
    with pytest.raises(OverflowError, match="argument 'value'"):
        cls.from_raw(maximum + 1)
    with pytest.raises(OverflowError, match="argument 'value'"):
        cls.from_raw(-1)
    with pytest.raises(TypeError, match="argument 'value'"):
        cls.from_raw("8")
    with pytest.raises(TypeError):
        cls()
    public = {n for n in vars(cls) if not n.startswith("_")} - set(dir(object))
    assert {"from_raw", "to_raw"} <= public
    assert all(n.isupper() for n in public - {"from_raw", "to_raw"})


def test_constant_count_matches_the_named_values():
    constants = [n for n in vars(v.PropertyIdentifier) if n.isupper()]
    named = {getattr(v.PropertyIdentifier, n).to_raw() for n in constants}
    assert len(named) == len(constants)
    assert 18 not in named and 466 not in named


def test_equality_is_by_class_and_number():
    device = v.ObjectType.from_raw(8)
    assert device == v.ObjectType.DEVICE
    assert device is not v.ObjectType.DEVICE
    assert len({device, v.ObjectType.DEVICE}) == 1
    assert {v.ObjectType.DEVICE: 1}[device] == 1
    assert (v.ObjectType.DEVICE == 8) is False
    assert (v.ObjectType.DEVICE != 8) is True
    assert (v.ObjectType.DEVICE == v.PropertyIdentifier.from_raw(8)) is False
    assert (v.ObjectType.DEVICE != v.ObjectType.FILE) is True
    assert (v.ObjectType.DEVICE != device) is False


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_no_ordering(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": v.ObjectType.DEVICE, "b": v.ObjectType.FILE})


def test_hash_is_the_raw_number():
    assert hash(v.PropertyIdentifier.PRESENT_VALUE) == hash(85)
    assert hash(v.ObjectType.from_raw(2**32 - 1)) == 2**32 - 1


@pytest.mark.parametrize(
    "value, text",
    [
        (v.PropertyIdentifier.from_raw(18), "PropertyIdentifier.18"),
        (v.EventType.from_raw(6), "EventType.6"),
        (v.Segmentation.from_raw(255), "Segmentation.255"),
        (v.ErrorCode.from_raw(33), "ErrorCode.33"),
        (v.ObjectType.from_raw(128), "ObjectType.128"),
        (v.ObjectType.from_raw(8), "ObjectType.DEVICE"),
    ],
)
def test_text_form(value, text):
    assert repr(value) == str(value) == text


def test_shared_names_have_their_own_values():
    assert v.LifeSafetyOperation.NONE.to_raw() == 0
    assert v.Segmentation.NONE.to_raw() == 3
    assert v.EventType.NONE.to_raw() == 20
    assert v.EnrollmentSummaryEventStateFilter.NORMAL.to_raw() == 2
    assert v.EventState.OFFNORMAL.to_raw() == 2


def test_instances_and_classes_are_immutable():
    with pytest.raises((AttributeError, TypeError)):
        v.ObjectType.DEVICE = v.ObjectType.FILE
    with pytest.raises(AttributeError):
        v.ObjectType.DEVICE.value = 1


def test_member_signatures():
    assert v.ObjectType.from_raw.__text_signature__ == "(value)"
    assert v.ObjectType.from_raw.__doc__ == "Create from a raw integer value."
    assert v.ObjectType.to_raw.__text_signature__ == "($self)"
    assert v.ObjectType.to_raw.__doc__ == "Get the raw integer value."
