#!/usr/bin/env python3
"""Writes the main window's dialog template for the resource compiler.

    dialog_to_rc.py LAYOUT RESOURCES OUTPUT

LAYOUT is dialog_layout.h, the one home of the window's layout; RESOURCES is
resource.h, which holds the caption. OUTPUT receives the DIALOGEX statement
that data_logger.rc includes.
"""
import re
import sys

FLAG_STYLES = {"kHidden": "NOT WS_VISIBLE", "kDisabled": "WS_DISABLED"}
FLAG_EX_STYLES = {"kTransparent": "WS_EX_TRANSPARENT"}


def fields(row):
    """The comma-separated fields of a braced row; adjacent strings joined."""
    parts = re.findall(r'(?:"(?:[^"\\]|\\.)*"\s*)+|[^,]+', row)
    out = []
    for part in parts:
        part = part.strip()
        if part.startswith('"'):
            part = '"' + "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', part)) + '"'
        out.append(part)
    return out


def table(text, name):
    m = re.search(r"\b" + name + r"\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not m:
        sys.exit(f"dialog_to_rc: no table {name}")
    return [fields(row) for row in re.findall(r"\{([^{}]*)\}", m.group(1))]


def constant(text, name):
    m = re.search(r"\b" + name + r"\s*=\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+|[^;]+);", text)
    if not m:
        sys.exit(f"dialog_to_rc: no constant {name}")
    value = m.group(1).strip()
    if value.startswith('"'):
        value = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', value))
        value = value.replace('\\"', '"')
    return value


def main():
    layout_path, resources_path, output = sys.argv[1:4]
    with open(layout_path, encoding="utf-8") as f:
        layout = f.read()
    with open(resources_path, encoding="utf-8") as f:
        resources = f.read()

    classes = {}
    for kind, window_class, style in table(layout, "kItemClasses"):
        classes[kind] = (window_class.strip('"'), style.strip('"'))

    lines = [
        "// Written by dialog_to_rc.py from dialog_layout.h: change the layout there.",
        "IDD_DATALOGGER_DIALOG DIALOGEX 0, 0, {}, {}".format(
            constant(layout, "kDialogWidth"), constant(layout, "kDialogHeight")),
        "STYLE " + constant(layout, "kDialogStyle"),
        "EXSTYLE " + constant(layout, "kDialogExStyle"),
        'CAPTION "{}"'.format(constant(resources, "kCaption")),
        "FONT " + constant(layout, "kDialogFont"),
        "BEGIN",
    ]
    for row in table(layout, "kDialogItems"):
        ident, kind, text, x, y, cx, cy, flags, image = row
        window_class, style = classes[kind]
        names = [f.strip() for f in flags.split("|")]
        style += "".join(" | " + FLAG_STYLES[n] for n in names if n in FLAG_STYLES)
        ex = [FLAG_EX_STYLES[n] for n in names if n in FLAG_EX_STYLES]
        unknown = [n for n in names if n != "kShown" and n not in FLAG_STYLES
                   and n not in FLAG_EX_STYLES]
        if unknown:
            sys.exit(f"dialog_to_rc: unknown flags {unknown}")
        title = image if image != "0" else text
        line = f'    CONTROL {title}, {ident}, "{window_class}", {style}, {x}, {y}, {cx}, {cy}'
        if ex:
            line += ", " + " | ".join(ex)
        lines.append(line)
    lines.append("END")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
