#!/usr/bin/env python3
"""Man pages and bash completion for camreplay, made from the tool's own --help.

usage: help_pages.py TOOL CHANGELOG OUTDIR

Writes OUTDIR/man1/camreplay.1.gz, one OUTDIR/man1/camreplay-COMMAND.1.gz per
subcommand, and OUTDIR/completion/camreplay. The pages' date is the changelog's
latest entry, so that the same sources give the same pages.
"""
import email.utils
import gzip
import os
import re
import subprocess
import sys

SECTIONS = ("Positionals:", "Options:", "Subcommands:")
ITEM = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")
VALUE_TYPE = re.compile(r"^(-[^ ]+)(?: (\S+))?")


def run_help(tool, args):
    out = subprocess.run([tool] + args, check=True, capture_output=True, text=True,
                         env=dict(os.environ, COLUMNS="80")).stdout
    return out.splitlines()


class Help:
    """One --help text, split the way CLI11 prints it."""

    def __init__(self, lines):
        self.description = []
        self.usage = ""
        self.sections = {name: [] for name in SECTIONS}
        self.footer = []
        section = None
        i = 0
        while i < len(lines) and not lines[i].startswith("Usage: "):
            self.description.append(lines[i])
            i += 1
        self.usage = lines[i][len("Usage: "):] if i < len(lines) else ""
        for line in lines[i + 1:]:
            if line in SECTIONS:
                section = line
            elif section and line.startswith("  "):
                items = self.sections[section]
                m = ITEM.match(line)
                if line.startswith(" " * 20) and items:
                    # A description that goes on under the one before it.
                    items[-1] = (items[-1][0], (items[-1][1] + " " + line.strip()).strip())
                elif m:
                    items.append((m.group(1).strip(), (m.group(2) or "").strip()))
            elif section and not line:
                section = None
            else:
                section = None
                self.footer.append(line)
        while self.footer and not self.footer[0]:
            self.footer.pop(0)
        while self.footer and not self.footer[-1]:
            self.footer.pop()

    def options(self):
        """(name, takes_value, value_type) for each --option."""
        result = []
        for name, _ in self.sections["Options:"]:
            for part in name.split(","):
                m = VALUE_TYPE.match(part)
                if m and m.group(1).startswith("--"):
                    result.append((m.group(1), m.group(2) is not None, m.group(2) or ""))
        return result


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def paragraphs(lines):
    """Footer lines as (kind, lines): 'text' paragraphs, 'pre' indented blocks, 'head' lines such as Examples:."""
    blocks = []
    for line in lines:
        if not line:
            blocks.append(("gap", []))
            continue
        kind = "pre" if line.startswith(" ") else "text"
        if kind == "text" and line.endswith(":") and len(line.split()) <= 2:
            blocks.append(("head", [line[:-1]]))
            continue
        last = blocks[-1] if blocks else None
        # Short lines are a paragraph wrapped by hand; a long one is a paragraph of its own.
        joins = last and last[0] == kind and (kind == "pre" or (len(last[1][-1]) <= 90 and len(line) <= 90))
        if joins:
            last[1].append(line)
        else:
            blocks.append((kind, [line]))
    return [b for b in blocks if b[0] != "gap"]


def render_blocks(blocks):
    out = []
    for kind, lines in blocks:
        if kind == "head":
            out.append(".SH " + roff(lines[0].upper()))
        elif kind == "pre":
            out += [".PP", ".nf", ".RS 2"] + [roff(l[2:] if l.startswith("  ") else l) for l in lines] + [".RE", ".fi"]
        else:
            out += [".PP"] + [roff(l) for l in lines]
    return out


def render_items(title, items):
    if not items:
        return []
    out = [".SH " + title]
    for name, text in items:
        out += [".TP", "\\fB" + roff(name) + "\\fR", roff(text)]
    return out


def page(name, summary, usage, help_, date, version, see_also, extra=()):
    out = ['.TH "%s" 1 "%s" "%s" "User Commands"' % (name.upper(), date, version),
           ".SH NAME", roff(name) + " \\- " + roff(summary),
           ".SH SYNOPSIS", "\\fB" + roff(usage) + "\\fR",
           ".SH DESCRIPTION"]
    out += [roff(l) for l in help_.description]
    out += render_blocks([b for b in paragraphs(help_.footer)])
    out += render_items("ARGUMENTS", help_.sections["Positionals:"])
    out += render_items("OPTIONS", help_.sections["Options:"])
    out += list(extra)
    out += [".SH SEE ALSO", ", ".join("\\fB%s\\fR(1)" % roff(s) for s in see_also)]
    return "\n".join(out) + "\n"


def reorder(text):
    """Moves ARGUMENTS and OPTIONS before the footer's sections (EXAMPLES and the like)."""
    parts = re.split(r"(?m)^(?=\.SH )", text)
    head = [p for p in parts if not p.startswith(".SH ")]
    sections = [p for p in parts if p.startswith(".SH ")]
    first = ("NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "OPTIONS", "COMMANDS")
    last = [p for p in sections if p.split("\n", 1)[0][4:] not in first and not p.startswith(".SH SEE ALSO")]
    ordered = [p for key in first for p in sections if p.split("\n", 1)[0][4:] == key]
    tail = [p for p in sections if p.startswith(".SH SEE ALSO")]
    return "".join(head + ordered + last + tail)


def write_gz(path, text):
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
            gz.write(text.encode("utf-8"))


def changelog_date(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(" -- "):
                stamp = line.split(">", 1)[1].strip()
                return email.utils.parsedate_to_datetime(stamp).strftime("%Y-%m-%d")
    raise SystemExit("help_pages.py: no dated entry in " + path)


def is_file_value(value_type):
    """FILE, PATH, OUT.svg, FILE.xml: a value that names a file."""
    return "FILE" in value_type or "PATH" in value_type or re.search(r"\.[a-z]+$", value_type) is not None


def completion(commands):
    lines = ["# bash completion for camreplay, made from its --help", "_camreplay()", "{",
             "    local cur prev words cword",
             "    _init_completion || return",
             "    local i sub=",
             "    for ((i = 1; i < cword; i++)); do",
             "        case ${words[i]} in -*) ;; *) sub=${words[i]}; break ;; esac",
             "    done",
             "    local opts values files dirs",
             "    case $sub in",
             '        "") COMPREPLY=($(compgen -W "%s help --help --version" -- "$cur")); return ;;'
             % " ".join(name for name, _ in commands),
             '        help) [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "%s" -- "$cur")); return ;;'
             % " ".join(name for name, _ in commands)]
    for name, help_ in commands:
        opts = help_.options()
        lines.append("        %s)" % name)
        lines.append('            opts="%s"' % " ".join(o for o, _, _ in opts))
        lines.append('            values="%s"' % " ".join(o for o, v, _ in opts if v))
        lines.append('            files="%s"' % " ".join(o for o, v, t in opts if v and is_file_value(t)))
        lines.append('            dirs="%s" ;;' % " ".join(o for o, v, t in opts if v and t.startswith("DIR")))
    lines += ["        *) return ;;",
              "    esac",
              '    if [[ " $dirs " == *" $prev "* ]]; then _filedir -d; return; fi',
              '    if [[ " $files " == *" $prev "* ]]; then _filedir; return; fi',
              '    if [[ " $values " == *" $prev "* ]]; then return; fi',
              '    if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$opts" -- "$cur")); return; fi',
              "    _filedir",
              "} &&",
              "    complete -F _camreplay camreplay",
              ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    tool, changelog, outdir = sys.argv[1:]
    date = changelog_date(changelog)
    version = run_help(tool, ["--version"])[0]
    top = Help(run_help(tool, ["--help"]))
    commands = [(name, Help(run_help(tool, [name, "--help"]))) for name, _ in top.sections["Subcommands:"]]
    if not commands:
        raise SystemExit("help_pages.py: no subcommands in %s --help" % tool)

    man = os.path.join(outdir, "man1")
    os.makedirs(man, exist_ok=True)
    for old in os.listdir(man):
        os.remove(os.path.join(man, old))
    names = ["camreplay-" + name for name, _ in commands]
    listing = [".SH COMMANDS"]
    for (name, _), (_, summary) in zip(commands, top.sections["Subcommands:"]):
        listing += [".TP", "\\fBcamreplay\\-%s\\fR(1)" % roff(name), roff(summary)]
    summary = top.description[0].split(" - ", 1)[-1]
    top.description = ["Each command has its own page and its own --help, with examples."]
    write_gz(os.path.join(man, "camreplay.1.gz"),
             reorder(page("camreplay", summary, top.usage, top, date, version, names, listing)))
    for name, help_ in commands:
        # The one-line summary is the description's first paragraph, however the help wrapped it.
        first = help_.description.index("") if "" in help_.description else len(help_.description)
        summary = " ".join(l.strip() for l in help_.description[:first]).rstrip(".")
        summary = summary[0].lower() + summary[1:]
        help_.description = help_.description[first + 1:]
        text = page("camreplay-" + name, summary, help_.usage, help_, date, version, ["camreplay"])
        write_gz(os.path.join(man, "camreplay-%s.1.gz" % name), reorder(text))

    comp = os.path.join(outdir, "completion")
    os.makedirs(comp, exist_ok=True)
    with open(os.path.join(comp, "camreplay"), "w", encoding="utf-8") as f:
        f.write(completion(commands))


if __name__ == "__main__":
    main()
