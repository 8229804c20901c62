import pytest

from varno_bacnet import BACnetTimeStamp as TS


class Int(int):
    def __str__(self):
        return "not shown"


@pytest.mark.parametrize(
    "stamp, kind, value, text",
    [
        (TS.sequence_number(0), "sequence_number", 0, "BACnetTimeStamp.sequence_number(0)"),
        (TS.sequence_number(value=65535), "sequence_number", 65535, "BACnetTimeStamp.sequence_number(65535)"),
        (TS.sequence_number(Int(255)), "sequence_number", 255, "BACnetTimeStamp.sequence_number(255)"),
        (TS.time(23, 59, 59, 99), "time", (23, 59, 59, 99), "BACnetTimeStamp.time(23, 59, 59, 99)"),
        (TS.time(255, 255, 255, 255), "time", (255, 255, 255, 255), "BACnetTimeStamp.time(255, 255, 255, 255)"),
        (TS.date_time((2026, 3, 15, 7), (10, 30, 0, 0)), "date_time", ((2026, 3, 15, 7), (10, 30, 0, 0)),
         "BACnetTimeStamp.date_time((2026, 3, 15, 7), (10, 30, 0, 0))"),
        (TS.date_time((255, 13, 32, 255), (255, 255, 255, 255)), "date_time",
         ((255, 13, 32, 255), (255, 255, 255, 255)),
         "BACnetTimeStamp.date_time((255, 13, 32, 255), (255, 255, 255, 255))"),
        (TS.date_time(date=(1900, 14, 34, 1), time=(0, 0, 0, 0)), "date_time", ((1900, 14, 34, 1), (0, 0, 0, 0)),
         "BACnetTimeStamp.date_time((1900, 14, 34, 1), (0, 0, 0, 0))"),
        (TS.date_time((2154, 1, 1, 1), (0, 0, 0, 0)), "date_time", ((2154, 1, 1, 1), (0, 0, 0, 0)),
         "BACnetTimeStamp.date_time((2154, 1, 1, 1), (0, 0, 0, 0))"),
    ],
)
def test_accepted(stamp, kind, value, text):
    assert stamp.kind == kind
    assert stamp.value == value
    assert repr(stamp) == text
    assert stamp == stamp and not (stamp != stamp)


SHAPE_DATE = "date must be a tuple of exactly 4 integers: (full_year, month, day, day_of_week)"
SHAPE_TIME = "time must be a tuple of exactly 4 integers: (hour, minute, second, hundredths)"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: TS.sequence_number(65536), "sequence number must be 0..=65535, got 65536"),
        (lambda: TS.sequence_number(-1), "sequence number must be 0..=65535, got -1"),
        (lambda: TS.sequence_number(2**100), f"sequence number must be 0..=65535, got {2**100}"),
        (lambda: TS.sequence_number(Int(70000)), "sequence number must be 0..=65535, got 70000"),
        (lambda: TS.sequence_number(2**127), "sequence number must be an integer"),
        (lambda: TS.sequence_number(-(2**127) - 1), "sequence number must be an integer"),
        (lambda: TS.sequence_number(True), "sequence number must be an integer"),
        (lambda: TS.sequence_number(1.0), "sequence number must be an integer"),
        (lambda: TS.sequence_number("1"), "sequence number must be an integer"),
        (lambda: TS.time(24, 0, 0, 0), "hour must be 0..=23 or 255 (unspecified), got 24"),
        (lambda: TS.time(0, 60, 0, 0), "minute must be 0..=59 or 255 (unspecified), got 60"),
        (lambda: TS.time(0, 0, -1, 0), "second must be 0..=59 or 255 (unspecified), got -1"),
        (lambda: TS.time(0, 0, 0, 100), "hundredths must be 0..=99 or 255 (unspecified), got 100"),
        (lambda: TS.time(0, 0, 0, 2**90), f"hundredths must be 0..=99 or 255 (unspecified), got {2**90}"),
        (lambda: TS.time(99, 0, 0, False), "hour must be 0..=23 or 255 (unspecified), got 99"),  # first wins
        (lambda: TS.time(0, 0, 0, False), "hundredths must be an integer"),
        (lambda: TS.date_time((1899, 1, 1, 1), (0, 0, 0, 0)),
         "full_year must be 1900..=2154 or 255 (unspecified), got 1899"),
        (lambda: TS.date_time((2155, 1, 1, 1), (0, 0, 0, 0)),
         "full_year must be 1900..=2154 or 255 (unspecified), got 2155"),
        (lambda: TS.date_time((2026.0, 1, 1, 1), (0, 0, 0, 0)), "full_year must be an integer"),
        (lambda: TS.date_time([2026, 3, 15, 7], (0, 0, 0, 0)), SHAPE_DATE),
        (lambda: TS.date_time((2026, 3, 15), (0, 0, 0, 0)), SHAPE_DATE),
        (lambda: TS.date_time((1, 0, 0, 0), (0, 0, 0)), SHAPE_TIME),  # both shapes before any item
        (lambda: TS.date_time((2026, 1, 1, 1), [0, 0, 0, 0]), SHAPE_TIME),
        (lambda: TS.date_time((2026, 0, 1, 1), (0, 0, 0, 0)), "month must be 1..=14 or 255 (unspecified), got 0"),
        (lambda: TS.date_time((2026, 1, 35, 1), (0, 0, 0, 0)), "day must be 1..=34 or 255 (unspecified), got 35"),
        (lambda: TS.date_time((2026, 1, 1, 0), (0, 0, 0, 0)),
         "day_of_week must be 1..=7 or 255 (unspecified), got 0"),
        (lambda: TS.date_time((2026, 1, 1, 1), (0, 0, 60, 0)), "second must be 0..=59 or 255 (unspecified), got 60"),
    ],
)
def test_refused(make, message):
    with pytest.raises(ValueError) as caught:
        make()
    assert str(caught.value) == message


def test_tuple_subclasses_are_accepted():
    class Quad(tuple):
        pass

    assert TS.date_time(Quad((2026, 1, 1, 1)), Quad((0, 0, 0, 0))).value == ((2026, 1, 1, 1), (0, 0, 0, 0))


def test_equality_and_no_hash():
    a = TS.date_time((2026, 3, 15, 7), (10, 30, 0, 0))
    assert a == TS.date_time((2026, 3, 15, 7), (10, 30, 0, 0))
    assert a != TS.date_time((2026, 3, 15, 7), (10, 30, 0, 1))
    assert TS.sequence_number(1) != TS.time(0, 0, 0, 1)
    assert (TS.time(1, 2, 3, 4) == (1, 2, 3, 4)) is False
    assert (TS.time(1, 2, 3, 4) != (1, 2, 3, 4)) is True
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < a  # noqa: B015
    with pytest.raises(TypeError):
        TS()
    with pytest.raises(AttributeError):
        a.kind = "time"


def test_member_docs():
    assert TS.sequence_number.__text_signature__ == "(value)"
    assert TS.sequence_number.__doc__ == "Construct the Sequence Number CHOICE (0..=65535)."
    assert TS.time.__text_signature__ == "(hour, minute, second, hundredths)"
    assert TS.time.__doc__ == "Construct the Time CHOICE without normalizing any component."
    assert TS.date_time.__text_signature__ == "(date, time)"
    assert TS.date_time.__doc__ == (
        "Construct the DateTime CHOICE from `(full_year, month, day, day_of_week)`\n"
        "and `(hour, minute, second, hundredths)` tuples.")
    assert TS.kind.__doc__ == "Selected CHOICE: `sequence_number`, `time`, or `date_time`."
    assert TS.value.__doc__ == "Exact selected value: an integer, a Time tuple, or `(Date, Time)` tuples."
