#!/usr/bin/env python3
"""Lists the C++ function definitions of at least N lines, longest first.

Usage: scripts/long_functions.py [--min N] [--tests] [FOLDER...]
(default: 100 lines over src, libs, client/app and tools, test folders left out).

A function's length runs from the first line of its signature to its closing
brace. The scan matches braces after blanking comments, string and character
literals and preprocessor lines: a brace at namespace or class level after a
closing parenthesis opens a function; lambdas and local classes count towards
the function that holds them.
"""

import argparse
import os
import re
import sys

SOURCES = (".cpp", ".cc", ".h", ".hpp")
CONTAINER = re.compile(r"\b(namespace|class|struct|union)\b|\bextern\s*\"C\"")


def blank(text):
    """The text with comments, literals and preprocessor lines blanked, newlines kept."""
    out = []
    i, n = 0, len(text)

    def spaces(s):
        return "".join("\n" if c == "\n" else " " for c in s)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(spaces(text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(spaces(text[i:end]))
            i = end
            continue
        # A quote after a hexadecimal digit is a digit separator (1'000).
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1] in "0123456789abcdefABCDEF")):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(spaces(text[i:j]))
            i = j
            continue
        out.append(c)
        i += 1
    lines, kept, continued = "".join(out).split("\n"), [], False
    for line in lines:
        if continued or line.lstrip().startswith("#"):
            continued = line.rstrip().endswith("\\")
            kept.append("")
        else:
            kept.append(line)
    return "\n".join(kept)


def function_name(header):
    before = header.split("(")[0]
    names = re.findall(r"(?:operator\s*\S+|[~A-Za-z0-9_:]+)", before)
    return names[-1] if names else before.strip()


def scan(path, least):
    with open(path, encoding="utf-8", errors="replace") as f:
        s = blank(f.read())
    found, stack, start, i, n = [], [], 0, 0, len(s)
    while i < n:
        c = s[i]
        if c == ";":
            start = i + 1
        elif c == "{":
            header = s[start:i]
            text = re.sub(r"^\s*(public|private|protected)\s*:", "", header).strip()
            in_function = any(kind != "container" for kind in stack)
            if in_function:
                stack.append("block")
            elif CONTAINER.search(text.split("(")[0]) and not text.endswith(")"):
                stack.append("container" if "=" not in text else "block")
            elif "(" in text and "=" not in re.sub(r"operator\s*\S*=|\([^()]*\)|<[^<>]*>", "", text.split("(")[0]):
                init_list = re.search(r"\)\s*(const\s*)?(noexcept\s*(\([^)]*\))?\s*)?:(?!:)", text)
                if init_list and re.search(r"[A-Za-z0-9_>]\s*$", s[max(0, i - 200):i]):
                    # A member's brace initialiser in a constructor's list: skip it.
                    depth, i = 1, i + 1
                    while i < n and depth:
                        depth += {"{": 1, "}": -1}.get(s[i], 0)
                        i += 1
                    continue
                first = start + len(header) - len(header.lstrip())
                access = re.match(r"\s*(public|private|protected)\s*:\s*", s[first:i])
                if access:
                    first += access.end()
                stack.append(("function", s.count("\n", 0, first) + 1, function_name(text)))
            else:
                stack.append("block")
            start = i + 1
        elif c == "}":
            if stack:
                kind = stack.pop()
                if isinstance(kind, tuple):
                    length = s.count("\n", 0, i) + 1 - kind[1] + 1
                    if length >= least:
                        found.append((length, path, kind[1], kind[2]))
            start = i + 1
        i += 1
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min", type=int, default=100, help="the least length listed")
    parser.add_argument("--tests", action="store_true", help="scan test folders too")
    parser.add_argument("folders", nargs="*", default=["src", "libs", "client/app", "tools"])
    args = parser.parse_args()
    found = []
    for folder in args.folders:
        paths = [folder] if os.path.isfile(folder) else []
        for root, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build", ".git")
                             and (args.tests or d != "tests"))
            paths += [os.path.join(root, f) for f in sorted(files) if f.endswith(SOURCES)]
        for path in paths:
            found += scan(path, args.min)
    for length, path, line, name in sorted(found, key=lambda f: (-f[0], f[1], f[2])):
        print(f"{length:5d}  {path}:{line}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
