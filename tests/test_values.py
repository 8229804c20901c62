import math
import os
import subprocess
import sys

import pytest

import varno_bacnet as v
from varno_bacnet import ObjectIdentifier, ObjectType, PropertyValue

# ---- ObjectIdentifier ----


def test_object_identifier_accessors_and_text():
    oid = ObjectIdentifier(ObjectType.DEVICE, 4194303)
    assert oid.object_type == ObjectType.DEVICE and type(oid.object_type) is ObjectType
    assert oid.instance == 4194303
    assert repr(oid) == "ObjectIdentifier(DEVICE, 4194303)"
    assert repr(ObjectIdentifier(object_type=ObjectType.from_raw(2000), instance=0)) == "ObjectIdentifier(2000, 0)"
    assert ObjectIdentifier.object_type.__doc__ == "The object type."
    assert ObjectIdentifier.instance.__doc__ == "The instance number."


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((ObjectType.DEVICE, 4194304), ValueError,
         "value out of range: instance number 4194304 exceeds max 4194303"),
        ((8, 1), TypeError, "argument 'object_type'"),
        ((ObjectType.DEVICE, "1"), TypeError, "argument 'instance'"),
        ((ObjectType.DEVICE, 2**32), OverflowError, "argument 'instance'"),
        ((ObjectType.DEVICE,), TypeError, "ObjectIdentifier() missing 1 required argument: 'instance'"),
    ],
)
def test_object_identifier_refusals(args, error, message):
    with pytest.raises(error) as caught:
        ObjectIdentifier(*args)
    assert str(caught.value).startswith(message)


def test_object_identifier_hash_and_equality():
    ai1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
    assert hash(ai1) == 1
    assert hash(ObjectIdentifier(ObjectType.DEVICE, 5)) == 5 + (8 << 22)
    assert hash(ObjectIdentifier(ObjectType.from_raw(2**32 - 1), 4194303)) == ((2**32 - 1) << 22) | 4194303
    assert ai1 == ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
    assert len({ai1, ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)}) == 1
    assert ai1 != ObjectIdentifier(ObjectType.ANALOG_INPUT, 2)
    for other in (PropertyValue.unsigned(1), 1, (0, 1)):
        assert (ai1 == other) is False
        assert (ai1 != other) is True
    with pytest.raises(TypeError):
        ai1 < ai1  # noqa: B015
    with pytest.raises(AttributeError):
        ai1.instance = 2


# ---- PropertyValue ----

OID = ObjectIdentifier(ObjectType.ANALOG_VALUE, 7)


@pytest.mark.parametrize(
    "value, tag, native, text",
    [
        (PropertyValue.null(), "null", None, "PropertyValue.null()"),
        (PropertyValue.boolean(True), "boolean", True, "PropertyValue.boolean(true)"),
        (PropertyValue.boolean(value=False), "boolean", False, "PropertyValue.boolean(false)"),
        (PropertyValue.unsigned(2**64 - 1), "unsigned", 2**64 - 1, f"PropertyValue.unsigned({2**64 - 1})"),
        (PropertyValue.signed(-(2**31)), "signed", -(2**31), "PropertyValue.signed(-2147483648)"),
        (PropertyValue.real(72.5), "real", 72.5, "PropertyValue.real(72.5)"),
        (PropertyValue.real(1), "real", 1.0, "PropertyValue.real(1)"),
        (PropertyValue.real(0.1), "real", 0.10000000149011612, "PropertyValue.real(0.1)"),
        (PropertyValue.real(1e20), "real", 100000002004087734272.0, "PropertyValue.real(100000000000000000000)"),
        (PropertyValue.real(1e-7), "real", 1.0000000116860974e-07, "PropertyValue.real(0.0000001)"),
        (PropertyValue.real(-2.5e-5), "real", -2.499999936844688e-05, "PropertyValue.real(-0.000025)"),
        (PropertyValue.double(0.1), "double", 0.1, "PropertyValue.double(0.1)"),
        (PropertyValue.double(1.5e300), "double", 1.5e300, "PropertyValue.double(15" + "0" * 299 + ")"),
        (PropertyValue.double(float("inf")), "double", float("inf"), "PropertyValue.double(inf)"),
        (PropertyValue.real(float("-inf")), "real", float("-inf"), "PropertyValue.real(-inf)"),
        (PropertyValue.octet_string(b"\x01\x02"), "octet_string", b"\x01\x02", "PropertyValue.octet_string(<2 bytes>)"),
        (PropertyValue.octet_string([1, 2]), "octet_string", b"\x01\x02", "PropertyValue.octet_string(<2 bytes>)"),
        (PropertyValue.octet_string(bytearray(b"ab")), "octet_string", b"ab", "PropertyValue.octet_string(<2 bytes>)"),
        (PropertyValue.character_string("Zone 1"), "character_string", "Zone 1",
         'PropertyValue.character_string("Zone 1")'),
        (PropertyValue.character_string('q"b\\t\tr\rn\n0\x00\x07é'), "character_string", 'q"b\\t\tr\rn\n0\x00\x07é',
         r'PropertyValue.character_string("q\"b\\t\tr\rn\n0\0\u{7}é")'),
        (PropertyValue.bit_string(9, bytes()), "bit_string", {"unused_bits": 9, "data": b""},
         "PropertyValue.bit_string(<0 bytes>)"),
        (PropertyValue.bit_string(3, [0xA0]), "bit_string", {"unused_bits": 3, "data": b"\xa0"},
         "PropertyValue.bit_string(<1 bytes>)"),
        (PropertyValue.enumerated(2**32 - 1), "enumerated", 2**32 - 1, "PropertyValue.enumerated(4294967295)"),
        (PropertyValue.date(2026, 3, 15, 7), "date", (126, 3, 15, 7), "PropertyValue.date(126/3/15)"),
        (PropertyValue.date(1900, 255, 255, 255), "date", (0, 255, 255, 255), "PropertyValue.date(0/255/255)"),
        (PropertyValue.date(2155, 1, 1, 1), "date", (255, 1, 1, 1), "PropertyValue.date(255/1/1)"),
        (PropertyValue.time(25, 61, 99, 200), "time", (25, 61, 99, 200), "PropertyValue.time(25:61:99)"),
        (PropertyValue.time(8, 5, 0, 0), "time", (8, 5, 0, 0), "PropertyValue.time(8:5:0)"),
        (PropertyValue.object_identifier(OID), "object_identifier", OID,
         "PropertyValue.object_identifier(ANALOG_VALUE, 7)"),
        (PropertyValue.list([PropertyValue.real(1.5), PropertyValue.list([])]), "list", [1.5, []],
         "PropertyValue.list(<2 elements>)"),
        (PropertyValue.list(()), "list", [], "PropertyValue.list(<0 elements>)"),
        (PropertyValue.application_data(b"\x09\x01"), "application_data", b"\x09\x01",
         "PropertyValue.application_data(<2 bytes>)"),
    ],
)
def test_property_value_kinds(value, tag, native, text):
    assert value.tag == tag
    assert value.value == native
    assert type(value.value) is type(native)
    assert repr(value) == text
    assert value == value or tag in ("real", "double")  # only NaN is unequal to itself
    hash(value)


def test_nan_is_unequal_to_itself():
    nan = PropertyValue.double(float("nan"))
    assert repr(nan) == "PropertyValue.double(NaN)"
    assert math.isnan(nan.value)
    assert (nan == nan) is False
    assert (nan != nan) is True


def test_value_is_a_new_object_on_every_read():
    value = PropertyValue.list([PropertyValue.bit_string(0, b"\x01")])
    first = value.value
    first[0]["data"] = b"changed"
    assert value.value == [{"unused_bits": 0, "data": b"\x01"}]
    assert list(value.value[0]) == ["unused_bits", "data"]


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (PropertyValue.unsigned(1), PropertyValue.enumerated(1), False),
        (PropertyValue.unsigned(1), PropertyValue.signed(1), False),
        (PropertyValue.real(0.0), PropertyValue.real(-0.0), True),
        (PropertyValue.double(0.0), PropertyValue.double(-0.0), True),
        (PropertyValue.list([PropertyValue.real(-0.0)]), PropertyValue.list([PropertyValue.real(0.0)]), True),
        (PropertyValue.real(0.1), PropertyValue.double(0.1), False),
        (PropertyValue.bit_string(1, b"\x00"), PropertyValue.bit_string(2, b"\x00"), False),
        (PropertyValue.octet_string(b"a"), PropertyValue.application_data(b"a"), False),
        (PropertyValue.list([PropertyValue.null()]), PropertyValue.list([PropertyValue.null()]), True),
        (PropertyValue.list([PropertyValue.null()]), PropertyValue.list([]), False),
    ],
)
def test_equal_values_hash_alike(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is not equal
    if equal:
        assert hash(a) == hash(b)
        assert len({a, b}) == 1


def test_property_value_against_other_types():
    for other in (1, None, ObjectIdentifier(ObjectType.DEVICE, 1)):
        assert (PropertyValue.unsigned(1) == other) is False
        assert (PropertyValue.unsigned(1) != other) is True
    with pytest.raises(TypeError):
        PropertyValue.unsigned(1) < PropertyValue.unsigned(2)  # noqa: B015


def test_hash_is_siphash13_of_the_kind_and_debug_text():
    # CPython hashes bytes with SipHash-1-3 and, under PYTHONHASHSEED=0, zero
    # keys: the same function over the same octets must give the same number.
    code = (
        "import varno_bacnet as v\n"
        "def expected(index, text):\n"
        "    return hash(index.to_bytes(8, 'little') + text.encode() + b'\\xff')\n"
        "assert hash(v.PropertyValue.null()) == expected(0, 'Null')\n"
        "assert hash(v.PropertyValue.unsigned(42)) == expected(2, 'Unsigned(42)')\n"
        "assert hash(v.PropertyValue.real(-0.0)) == expected(4, 'Real(0)')\n"
    )
    subprocess.run([sys.executable, "-c", code], env={**os.environ, "PYTHONHASHSEED": "0"}, check=True)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: PropertyValue.octet_string("ab"), TypeError, "argument 'value'"),
        (lambda: PropertyValue.octet_string([1, 256]), OverflowError, "argument 'value', item 1"),
        (lambda: PropertyValue.octet_string([1, "x"]), TypeError, "argument 'value', item 1"),
        (lambda: PropertyValue.octet_string(5), TypeError, "argument 'value'"),
        (lambda: PropertyValue.application_data("ab"), TypeError, "argument 'bytes'"),
        (lambda: PropertyValue.bit_string(256, b""), OverflowError, "argument 'unused_bits'"),
        (lambda: PropertyValue.bit_string(0, "ab"), TypeError, "argument 'data'"),
        (lambda: PropertyValue.boolean(1), TypeError, "argument 'value'"),
        (lambda: PropertyValue.unsigned(-1), OverflowError, "argument 'value'"),
        (lambda: PropertyValue.unsigned(2**64), OverflowError, "argument 'value'"),
        (lambda: PropertyValue.unsigned(1.0), TypeError, "argument 'value'"),
        (lambda: PropertyValue.signed(2**31), OverflowError, "argument 'value'"),
        (lambda: PropertyValue.enumerated(2**32), OverflowError, "argument 'value'"),
        (lambda: PropertyValue.real("1"), TypeError, "argument 'value'"),
        (lambda: PropertyValue.double(2**1024), OverflowError, "argument 'value'"),
        (lambda: PropertyValue.character_string(b"x"), TypeError, "argument 'value'"),
        (lambda: PropertyValue.time(0, 0, 0, 256), OverflowError, "argument 'hundredths'"),
        (lambda: PropertyValue.date(65536, 1, 1, 1), OverflowError, "argument 'year'"),
        (lambda: PropertyValue.date(2026, 256, 1, 1), OverflowError, "argument 'month'"),
        (lambda: PropertyValue.object_identifier(8), TypeError, "argument 'oid'"),
        (lambda: PropertyValue.list("ab"), TypeError, "argument 'items'"),
        (lambda: PropertyValue.list([PropertyValue.null(), 1]), TypeError, "argument 'items', item 1"),
        (lambda: PropertyValue.real(), TypeError, "real() missing 1 required argument: 'value'"),
        (lambda: PropertyValue.null(1), TypeError, "null() takes 0 positional arguments but 1 was given"),
    ],
)
def test_constructor_refusals(make, error, message):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("year", [0, 255, 1850, 1899, 2156, 65535])
def test_date_refuses_years_without_an_octet(year):
    with pytest.raises(ValueError, match=f"year must be 1900..=2155, got {year}"):
        PropertyValue.date(year, 1, 1, 1)


def test_constructors_take_keywords_and_a_plain_int_for_floats():
    assert PropertyValue.bit_string(data=[1], unused_bits=7).value == {"unused_bits": 7, "data": b"\x01"}
    assert PropertyValue.date(year=2000, month=1, day=2, day_of_week=3).value == (100, 1, 2, 3)
    assert PropertyValue.real(3).value == 3.0
    assert PropertyValue.double(True).value == 1.0


def test_property_value_is_immutable():
    value = PropertyValue.real(1.0)
    for attribute in ("tag", "value", "other"):
        with pytest.raises(AttributeError):
            setattr(value, attribute, 1)
    assert PropertyValue.tag.__doc__ == 'The BACnet type tag (e.g. "real", "unsigned", "boolean").'
    assert PropertyValue.value.__doc__ == "The value as a native Python type (float, int, str, bool, bytes, etc.)."


def test_static_constructor_signatures():
    expected = {
        "null": "()", "boolean": "(value)", "unsigned": "(value)", "signed": "(value)", "real": "(value)",
        "double": "(value)", "octet_string": "(value)", "character_string": "(value)",
        "bit_string": "(unused_bits, data)", "enumerated": "(value)", "date": "(year, month, day, day_of_week)",
        "time": "(hour, minute, second, hundredths)", "object_identifier": "(oid)", "list": "(items)",
        "application_data": "(bytes)",
    }
    for name, signature in expected.items():
        assert getattr(v.PropertyValue, name).__text_signature__ == signature, name
