#!/usr/bin/env python3
"""Writes the manual page from the program's own --help and --version.

    help_to_man.py PROGRAM SECTIONS CHANGELOG OUTPUT

The options, the --set keys, the files and the exit statuses are what
PROGRAM --help prints, so the page says what the program does. SECTIONS adds
what --help has no room for, in roff: "[NAME OF SECTION]" lines start the
text that goes into that section (after what --help gave it). The page's date
is that of the newest CHANGELOG entry, so a build of one release makes the same
page.

The help's layout: usage lines ("Usage: PROG ...", then "       PROG ..."), a
paragraph, the items indented by two spaces (an option, or a --set key below
the option that takes it) with their text beside or below them, and
paragraphs of the form "Label: text" at the end.
"""
import email.utils
import re
import subprocess
import sys

ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"]
LATE = ["FILES", "ENVIRONMENT", "EXIT STATUS", "SEE ALSO"]


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # A line that starts with a dot or an apostrophe would be a request.
    return re.sub(r"^([.'])", r"\\&\1", text)


def inline(text):
    """Options bold, the words the user puts in (PORT, LOG) italic."""
    out = []
    for token in re.split(r"(\s+|[\[\]|,])", text):
        if re.fullmatch(r"--?[A-Za-z][\w-]*(=-?)?", token):
            out.append("\\fB" + escape(token) + "\\fR")
        elif re.fullmatch(r"[A-Z][A-Z_]*(=[A-Z_]+)?(\.\.\.)?", token):
            out.append("\\fI" + escape(token) + "\\fR")
        else:
            out.append(escape(token))
    return "".join(out)


class Item:
    def __init__(self, head, key):
        self.head = head
        self.key = key  # a --set key rather than an option
        self.text = []


def parse(help_text, program):
    lines = help_text.splitlines()
    synopsis, description, items, labelled = [], [], [], []
    i = 0
    while i < len(lines) and (lines[i].startswith("Usage: ") or
                              lines[i].startswith(" " * 7 + program)):
        synopsis.append(lines[i].split(None, 1)[1] if lines[i].startswith("Usage: ")
                        else lines[i].strip())
        i += 1
    paragraph = []
    for line in lines[i:]:
        if not line.strip():
            if paragraph:
                (labelled if items else description).append(" ".join(paragraph))
            paragraph = []
            continue
        if line.startswith("  ") and not line.startswith("   "):
            if paragraph and not items:
                description.append(" ".join(paragraph))
                paragraph = []
            body = line[2:]
            if body.startswith("-"):
                # An option's head ends where two blanks begin its text.
                gap = re.search(r"\s{2,}", body)
                head, text = (body[:gap.start()], body[gap.end():]) if gap else (body, "")
                items.append(Item(head, False))
            else:
                # A key is one word; a long one leaves a single blank.
                head, _, text = body.partition(" ")
                items.append(Item(head, True))
            if text.strip():
                items[-1].text.append(text.strip())
            continue
        if line.startswith("   ") and items:
            item = items[-1]
            # A long head goes on below itself before its text begins.
            if not item.text and line.strip()[0] in "[-":
                item.head += " " + line.strip()
            else:
                item.text.append(line.strip())
            continue
        if items and re.match(r"[A-Z][\w ]*: ", line) and paragraph:
            labelled.append(" ".join(paragraph))
            paragraph = []
        paragraph.append(line.strip())
    if paragraph:
        (labelled if items else description).append(" ".join(paragraph))
    return synopsis, description, items, labelled


def sections_from_file(path):
    sections, name = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.fullmatch(r"\[([A-Z ]+)\]\n?", line)
            if m:
                name = m.group(1)
                sections.setdefault(name, [])
            elif name:
                sections[name].append(line.rstrip("\n"))
    return sections


def changelog_date(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(" -- "):
                return email.utils.parsedate_to_datetime(line.split("  ")[-1].strip())
    raise SystemExit(path + ": no entry with a date")


def main():
    program_path, extra, changelog, output = sys.argv[1:5]
    run = lambda option: subprocess.run([program_path, option], check=True, capture_output=True,
                                        text=True, env={"LANG": "C.UTF-8"}).stdout
    help_text, version = run("--help"), run("--version").strip()
    program = version.split()[0]
    synopsis, description, items, labelled = parse(help_text, program)
    if not synopsis or not items:
        raise SystemExit(program_path + " --help: no usage lines or no options")

    page = {name: [] for name in ORDER}
    summary = description[0].rstrip(".")
    page["NAME"] = [escape(program) + " \\- " + escape(summary[0].lower() + summary[1:])]
    for n, line in enumerate(synopsis):
        page["SYNOPSIS"] += ([".br"] if n else []) + [inline(line)]
    for text in description:
        page["DESCRIPTION"] += [".PP", escape(text)]
    nested = False
    for item in items:
        if item.key and not nested:
            page["OPTIONS"].append(".RS")
            nested = True
        elif not item.key and nested:
            page["OPTIONS"].append(".RE")
            nested = False
        page["OPTIONS"] += [".TP", inline(item.head), escape(" ".join(item.text))]
    if nested:
        page["OPTIONS"].append(".RE")
    for text in labelled:
        label, _, rest = text.partition(": ")
        name = "EXIT STATUS" if label.lower() == "exit status" else "FILES"
        page.setdefault(name, [])
        page[name] += ([".PP", escape(rest)] if name == "EXIT STATUS"
                       else [".TP", "\\fB" + escape(label) + "\\fR", escape(rest)])
    for name, text in sections_from_file(extra).items():
        page.setdefault(name, [])
        page[name] += text

    names = ORDER + [n for n in page if n not in ORDER and n not in LATE] + \
        [n for n in LATE if n in page]
    date = changelog_date(changelog).strftime("%Y-%m-%d")
    out = ['.\\" Made from "%s --help" by help_to_man.py; edit those, not this.' % program,
           '.TH "%s" "1" "%s" "%s" "User Commands"' % (escape(program.upper()), date,
                                                     escape(version))]
    for name in names:
        if page[name]:
            out += [".SH " + ('"%s"' % name if " " in name else name)] + page[name]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
