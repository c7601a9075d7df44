#!/usr/bin/env python3
"""Every message that vdrelay and vdrelay-socketmap can log is quoted in their manual pages.

The messages are the formats given to log_msg, the one reporting path, or written into its
message buffer, and the causes that the map module gives for a map it cannot read now. Each literal piece of one, between its printf
conversions and line breaks, must appear in the page as mandoc renders it, so that a message
reworded in the code and not in its page, or a new one left out, fails the step. Pieces of fewer
than four characters (": ", "...") are too common to tell anything and are not looked for."""
import glob
import re
import subprocess
import sys

PAGES = {
    "doc/vdrelay.8": ["router/*.cpp", "vdmap/*.cpp"],
    "doc/vdrelay-socketmap.8": ["socketmap/*.cpp"],
}
LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'
# A log_msg format, or one written into the message buffer; a cause handed to the map module's
# fail(), or written into its cause buffer.
MESSAGES = [re.compile(r"\blog_msg\(\s*" + LITERALS),
            re.compile(r"\bsnprintf\(\s*msgbuf\s*,\s*sizeof msgbuf\s*,\s*" + LITERALS),
            re.compile(r"\bfail\(\s*path\s*,\s*" + LITERALS),
            re.compile(r"\bsnprintf\(\s*cause\s*,\s*sizeof cause\s*,\s*" + LITERALS)]
CONVERSION = re.compile(r"%[-+ #0]*[0-9*]*(?:\.[0-9*]+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsp%]")
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\"}


def decoded(literals):
    """The text of adjacent C string literals."""
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', literals)
    return "".join(re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), p) for p in parts)


def messages(patterns):
    found = []
    for pattern in patterns:
        for path in sorted(glob.glob(pattern)):
            with open(path) as f:
                source = f.read()
            for message in MESSAGES:
                found += [(path, decoded(m.group(1))) for m in message.finditer(source)]
    return found


def rendered(page):
    """The page's text as one line: wide enough that mandoc breaks no line, blanks squeezed."""
    text = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=1000", page], check=True,
                          capture_output=True, text=True).stdout
    # Bold and underlined letters come as overstrikes: a letter or "_", a backspace, the letter.
    return " ".join(re.sub(r".\x08", "", text).split())


def main():
    status = 0
    for page, patterns in PAGES.items():
        text = rendered(page)
        found = messages(patterns)
        absent = 0 if found else 1
        if not found:
            print(f"{page}: no message found in {' '.join(patterns)}")
        for path, message in found:
            pieces = [" ".join(p.split()) for p in CONVERSION.sub("\n", message).split("\n")]
            missing = [p for p in pieces if len(p) >= 4 and p not in text]
            if missing:
                print(f"{page}: {path}: the message {message!r} is not in the page: {missing}")
                absent += 1
        if absent == 0:
            print(f"{page}: quotes all {len(found)} messages of {' '.join(patterns)}")
        status = status or absent
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
