#!/usr/bin/env python3
"""Lists the C and C++ functions longer than a number of lines, longest first.

    scripts/function-lengths.py [--over N] PATH...

A function is counted from the first line of its signature to its closing
brace; lambdas and local classes count towards the function they are in.
Comments, strings and character literals are passed over, so braces in them
do not count. Good enough for sources formatted by clang-format; not a parser.
"""
import argparse
import os
import re
import sys

NOT_FUNCTIONS = re.compile(r"^\s*(namespace|class|struct|union|enum|extern\s+\"C\")\b|"
                           r"\b(if|for|while|switch|catch|do|else|return)\s*(\(|$)|=\s*$|\]\s*(\(.*\))?\s*(mutable\s*)?(->.*)?$")


def blanked(text):
    """The text with comments, strings and character literals replaced by spaces."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """(name, first line, last line) of each outermost function in the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blanked(f.read())
    found, stack, head_start, head = [], [], 0, ""
    line = 1
    for ch in text:
        if ch == "{":
            in_function = any(kind == "f" for kind, _, _ in stack)
            sig = " ".join(head.split())
            is_function = (not in_function and "(" in sig and ")" in sig and
                           not NOT_FUNCTIONS.search(sig) and not sig.startswith("#"))
            stack.append(("f" if is_function else "b", head_start, sig))
            head, head_start = "", line
        elif ch == "}":
            if stack:
                kind, start, sig = stack.pop()
                if kind == "f":
                    name = re.sub(r"\s*\(.*", "", sig).split()[-1].lstrip("&*") if sig.split() else "?"
                    if name.startswith("TEST"):  # GoogleTest: the suite and the test
                        name = re.sub(r"\s+", "", sig[sig.find("(") + 1:sig.find(")")]).replace(",", ".")
                    found.append((name, start, line))
            head, head_start = "", line
        elif ch == ";":
            head, head_start = "", line
        else:
            if not head.strip() and not ch.isspace():
                head_start = line
            head += ch
        if ch == "\n":
            line += 1
            # A preprocessor line is not part of a signature.
            if head.strip().startswith("#"):
                head = ""
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--over", type=int, default=80, help="list the functions longer than this (default 80)")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    rows = []
    for p in args.paths:
        files = [p] if os.path.isfile(p) else [
            os.path.join(d, f) for d, _, fs in os.walk(p) for f in fs if f.endswith((".c", ".cpp", ".h", ".cc"))]
        for f in sorted(files):
            for name, first, last in functions(f):
                if last - first + 1 > args.over:
                    rows.append((last - first + 1, f, first, name))
    for length, f, first, name in sorted(rows, key=lambda r: (-r[0], r[1], r[2])):
        print(f"{length:5d}  {f}:{first}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
