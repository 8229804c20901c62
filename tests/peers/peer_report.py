"""What the object-type reading scripts (bacpypes3_object_types.py,
bacpy_object_types.py) report of one object, in one form for both peers.

A verdict is a text: "ok" (the peer decoded the value with its declared
datatype), "undeclared" (the peer's class declares no datatype for it),
"refused: CODE" (the device answered an error, reject or abort) or
"undecodable: WHY". The JSON of an object:

    {"type": n, "instance": n, "class": name or null, "required": [numbers],
     "property_list": [numbers] or null, "property_list_verdict": verdict,
     "read": {number: verdict},
     "all": {number: verdict}, "all_refused": text or null,
     "REQUIRED": {number: verdict}, "REQUIRED_refused": text or null,
     "OPTIONAL": {number: verdict}, "OPTIONAL_refused": text or null}

`read` holds every listed property, every property the peer's class
declares and every one it requires; `all`, `REQUIRED` and `OPTIONAL` what
ReadPropertyMultiple of ALL, REQUIRED and OPTIONAL answered.
"""

PROPERTY_LIST = 371
# The property identifiers ReadPropertyMultiple expands, by the names the
# report keeps their answers under.
EXPANDED = {"all": 8, "REQUIRED": 105, "OPTIONAL": 80}


class ObjectReport:
    def __init__(self, object_type, instance, class_name, required):
        self.fields = {"type": object_type, "instance": instance, "class": class_name,
                       "required": sorted(required), "property_list": None, "property_list_verdict": None,
                       "read": {}}
        for name in EXPANDED:
            self.fields[name] = {}
            self.fields[f"{name}_refused"] = None

    def set_property_list(self, numbers, verdict):
        self.fields["property_list"] = numbers
        self.fields["property_list_verdict"] = verdict

    def to_read(self, declared):
        """The properties to read one by one, in number order."""
        wanted = set(self.fields["property_list"] or ()) | set(declared) | set(self.fields["required"])
        wanted.discard(PROPERTY_LIST)
        return sorted(wanted)

    def set_read(self, number, verdict):
        self.fields["read"][str(number)] = verdict

    def set_expanded(self, name, number, verdict):
        self.fields[name][str(number)] = verdict

    def set_expanded_refused(self, name, text):
        self.fields[f"{name}_refused"] = text

    def as_json(self):
        return self.fields


async def read_object(report, declared, read, read_expanded, judge, numbers_of):
    """Fills `report` the way both scripts read an object: Property_List,
    then each property to read, then ALL, REQUIRED and OPTIONAL.
    `read(number)` gives the value or a refusal text, `read_expanded(number)`
    of ALL, REQUIRED or OPTIONAL a list of (number, value or refusal) or a
    refusal text, `judge(number, value)` the verdict and `numbers_of` the
    property numbers of a read Property_List."""
    listed = await read(PROPERTY_LIST)
    report.set_property_list(None if isinstance(listed, str) else numbers_of(listed), judge(PROPERTY_LIST, listed))
    for number in report.to_read(declared):
        report.set_read(number, judge(number, await read(number)))
    for name, expanded in EXPANDED.items():
        answered = await read_expanded(expanded)
        if isinstance(answered, str):
            report.set_expanded_refused(name, answered)
        else:
            for number, value in answered:
                report.set_expanded(name, number, judge(number, value))
    return report.as_json()
