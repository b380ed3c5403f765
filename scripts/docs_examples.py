#!/usr/bin/env python3
"""Runs every example of the documents given and checks its output.

An example is a fenced block whose lines start with "$ " (a command) followed by the
output that command prints. The commands of one document run in order in one fresh
directory, so a later example may use the files of an earlier one. A command must exit
with 0 and print exactly the lines shown, where a line "..." stands for any number of
lines; a command shown without output only has to succeed. An example of an error shows
what goes to stderr: a command that fails passes when its stderr is the lines shown.

`camreplay` and `build/camreplay` are the tool under test; `ffplay ARGS FILE` is checked
by decoding FILE with `ffmpeg ARGS -i FILE -f null -`; `camreplay host` runs
for at most 3 s (one without --seconds, which would run until Ctrl-C, too), or 20 s when it
runs in the background ("... &") for the commands after it. A fixed port an example serves on
(`--rtsp 8554`, `--web 8080`, `--onvif 18080`) is a free one picked for the run, in the commands and
the output alike, so that runs side by side never collide. A new example needs nothing here:
write it in the document.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

HOST_SECONDS_MAX = 3.0
BACKGROUND_HOST_SECONDS_MAX = 20.0


def examples(path):
    """(line number, command, expected lines) for every command of the document."""
    found = []
    block, start = None, 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("```"):
                if block is None:
                    block, start = [], number
                else:
                    if block and block[0][1].startswith("$ "):
                        for offset, text in block:
                            if text.startswith("$ "):
                                found.append([offset, text[2:], []])
                            elif found:
                                found[-1][2].append(text)
                    block = None
                continue
            if block is not None:
                block.append((number, line))
    return found


def rewrite(command, tool):
    words = command.split()
    if words and words[0] in ("camreplay", "build/camreplay"):
        most = BACKGROUND_HOST_SECONDS_MAX if words[-1] == "&" else HOST_SECONDS_MAX
        if len(words) > 1 and words[1] == "host" and "--seconds" in words:
            i = words.index("--seconds")
            if i + 1 < len(words):
                words[i + 1] = str(min(float(words[i + 1]), most))
        elif len(words) > 1 and words[1] == "host" and not {"-h", "--help"} & set(words):
            at = len(words) - 1 if words[-1] == "&" else len(words)
            words[at:at] = ["--seconds", str(most)]
        return " ".join([tool] + words[1:])
    if words and words[0] == "ffplay":
        return " ".join(["ffmpeg", "-v", "error", "-nostdin"] + words[1:-1] + ["-i", words[-1], "-f", "null", "-"])
    return command


PORT_OPTION = re.compile(r"(--(?:rtsp|web|onvif) (?:[0-9.]+:)?)([0-9]{2,5})\b")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_map(commands):
    """A free port for every fixed one the examples serve on, so that runs side by side never collide."""
    ports = {}
    for command in commands:
        for m in PORT_OPTION.finditer(command):
            if m.group(2) != "0" and m.group(2) not in ports:
                ports[m.group(2)] = str(free_port())
    return ports


def with_ports(text, ports):
    """TEXT with each fixed port, where it stands as a port (after an option or a colon), replaced."""
    for old, new in ports.items():
        text = re.sub(r"(--(?:rtsp|web|onvif) (?:[0-9.]+:)?|:)" + old + r"\b", lambda m: m.group(1) + new, text)
    return text


def matches(expected, actual):
    """Whether the actual lines are the expected ones, "..." standing for any lines."""
    if not expected:
        return not actual
    if expected[0].strip() == "...":
        return any(matches(expected[1:], actual[i:]) for i in range(len(actual) + 1))
    return bool(actual) and expected[0].rstrip() == actual[0].rstrip() and matches(expected[1:], actual[1:])


def check(document, tool):
    failures = 0
    work = tempfile.mkdtemp(prefix="docs-examples-")
    try:
        found = examples(document)
        ports = port_map(command for _, command, _ in found)
        for number, command, expected in found:
            expected = [with_ports(line, ports) for line in expected]
            run = subprocess.run(rewrite(with_ports(command, ports), tool), shell=True, cwd=work, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120,
                                 encoding="utf-8", errors="replace")
            actual = run.stdout.splitlines()
            if run.returncode == 0:
                ok = not expected or matches(expected, actual)
            else:
                actual = run.stderr.splitlines()
                ok = bool(expected) and matches(expected, actual)
            if not ok:
                failures += 1
                print(f"{document}:{number}: $ {command}\n  exit code {run.returncode}", file=sys.stderr)
                if expected:
                    print("  expected:\n" + "\n".join("    " + l for l in expected), file=sys.stderr)
                print("  got:\n" + "\n".join("    " + l for l in actual), file=sys.stderr)
                if run.stderr:
                    print("  stderr:\n" + "\n".join("    " + l for l in run.stderr.splitlines()), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the camreplay binary to run")
    parser.add_argument("documents", nargs="+")
    a = parser.parse_args()
    tool = os.path.abspath(a.tool)
    failures = sum(check(d, tool) for d in a.documents)
    count = sum(len(examples(d)) for d in a.documents)
    print(f"{count} commands of {len(a.documents)} documents, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
