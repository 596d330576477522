#!/usr/bin/env python3
"""Builds the labelled set of bench/detect from the gettext catalogues on the
machine: English from the msgids, every other language from the msgstrs of
/usr/share/locale/<lang>/LC_MESSAGES/<domain>.mo of the command-line tools'
domains. Writes one text per line: language<TAB>bucket<TAB>text, with line
breaks and tabs in a text written as \\n and \\t.

Usage: bench/detect/labelled_set.py [locale-directory] > set.tsv
"""
import re
import struct
import sys
from pathlib import Path

DOMAINS = ["coreutils", "tar", "sed", "grep", "findutils", "diffutils", "bash", "wget", "shadow",
           "gettext-tools", "make", "gawk", "libc", "psmisc"]
# Locale folder -> label. Both Portuguese catalogues are Portuguese; oc has
# no catalogue among these domains on Debian 12 and simply yields no texts.
LOCALES = {"es": "es", "ca": "ca", "fr": "fr", "pt": "pt", "pt_BR": "pt", "it": "it", "gl": "gl",
           "ro": "ro", "oc": "oc", "de": "de", "nl": "nl", "eu": "eu"}
BUCKETS = [(1, 2, "1-2"), (3, 5, "3-5"), (6, 12, "6-12"), (13, None, "13+")]

# printf conversions (%s, %1$s, %-10.3lu, %'d, %<PRIuMAX>) and the gettext
# context separator carry no language; they are taken out before counting.
CONVERSION = re.compile(r"%(\d+\$)?[-+ #0'I]*(\*|\d+)?(\.(\*|\d+))?(hh|h|ll|l|L|q|j|z|t)?"
                        r"([diouxXeEfFgGaAcspnm%]|<PRI[a-zA-Z0-9]+>)")
WORD = re.compile(r"[^\W\d_]+")


def catalogue(path):
    """(msgid, msgstr) pairs of a .mo file, first plural form only, no header."""
    data = path.read_bytes()
    order = "<" if struct.unpack("<I", data[:4])[0] == 0x950412DE else ">"
    count, originals, translations = struct.unpack(order + "III", data[8:20])
    entries = []
    for i in range(count):
        length, offset = struct.unpack(order + "II", data[originals + 8 * i:originals + 8 * i + 8])
        msgid = data[offset:offset + length]
        length, offset = struct.unpack(order + "II", data[translations + 8 * i:translations + 8 * i + 8])
        entries.append((msgid, data[offset:offset + length]))
    # Some catalogues are still in ISO-8859-1; the header entry names the charset.
    charset = "utf-8"
    for msgid, msgstr in entries:
        if not msgid:
            found = re.search(rb"charset=([-\w]+)", msgstr)
            if found:
                charset = found.group(1).decode("ascii")
    for msgid, msgstr in entries:
        msgid = msgid.split(b"\0")[0].split(b"\x04")[-1]
        msgstr = msgstr.split(b"\0")[0]
        if msgid:
            yield msgid.decode(charset, "replace"), msgstr.decode(charset, "replace")


def cleaned(text):
    return re.sub(r" {2,}", " ", CONVERSION.sub(" ", text)).strip()


def bucket(text):
    words = len(WORD.findall(text))
    for low, high, name in BUCKETS:
        if words >= low and (high is None or words <= high):
            return name
    return None


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/locale")
    texts = {}  # label -> set of texts
    found = []
    for domain in DOMAINS:
        present = False
        for folder, label in LOCALES.items():
            path = root / folder / "LC_MESSAGES" / (domain + ".mo")
            if not path.is_file():
                continue
            present = True
            for msgid, msgstr in catalogue(path):
                texts.setdefault("en", set()).add(cleaned(msgid))
                # A copy of the English text says nothing about the language.
                if msgstr and msgstr != msgid:
                    texts.setdefault(label, set()).add(cleaned(msgstr))
        if present:
            found.append(domain)
        else:
            sys.stderr.write(f"labelled_set: no catalogue of {domain}, skipped\n")
    sys.stderr.write(f"labelled_set: domains {' '.join(found)}\n")
    out = sys.stdout
    for label in sorted(texts):
        for text in sorted(texts[label]):
            name = bucket(text)
            if name:
                escaped = text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
                out.write(f"{label}\t{name}\t{escaped}\n")


if __name__ == "__main__":
    main()
