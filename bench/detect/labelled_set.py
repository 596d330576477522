#!/usr/bin/env python3
"""Builds the labelled set of bench/detect from the gettext catalogues on the
machine: English from the msgids, every other language from the msgstrs of
/usr/share/locale/<lang>/LC_MESSAGES/<domain>.mo of the command-line tools'
domains. Writes one text per line: language<TAB>bucket<TAB>text, with line
breaks and tabs in a text written as \\n and \\t.

Not labelled data, whatever the language, and left out (stderr tells how
many texts each rule removed, per language):
 - untranslated: every word of the msgstr is a word of its msgid (a copy
   of the English text, or only the names and codes it carries);
 - no prose: no word of two letters or more outside options, paths,
   identifiers and numbers ("%s: %s", "-n, --quiet", "[-d DIR]");
 - shared: the same text (ignoring case and spacing) under several labels,
   in whatever domain, which says nothing about which language it is in;
   this also drops a translation copied from another language's catalogue;
 - in the tuning half (held-out half only): a text that a domain of the
   tuning half has too.

Usage: bench/detect/labelled_set.py [--half tuning|held-out | --domains a,b,...] [locale-directory] > set.tsv
--half keeps one of two fixed halves of the domains, of about as many texts
each: the recognizer's constants are tuned on the tuning half only, and the
held-out half, never read while tuning, checks that they carry over to
other catalogues. --domains keeps the domains given.
"""
import re
import struct
import sys
from pathlib import Path

DOMAINS = ["coreutils", "tar", "sed", "grep", "findutils", "diffutils", "bash", "wget", "shadow",
           "gettext-tools", "make", "gawk", "libc", "psmisc"]
# Of about 36,000 texts each; the held-out half has the two largest
# domains, whose texts the tuning half's smaller ones must stand for.
HALVES = {"tuning": ["tar", "bash", "wget", "shadow", "gettext-tools", "gawk"],
          "held-out": ["coreutils", "libc", "sed", "grep", "findutils", "diffutils", "make", "psmisc"]}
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
# A prose word: letters, with apostrophes or hyphens inside, between spaces
# or wrapping punctuation; not an option, path, identifier or number.
PROSE = re.compile(r"[^\W\d_]{2,}(?:['\u2019-][^\W\d_]+)*")
WRAPPING = "\"'`\u00ab\u00bb\u201c\u201d\u2018\u2019()[]{}<>,.;:!?\u00bf\u00a1\u2026*|"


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


def words(text):
    return {w.casefold() for w in WORD.findall(text)}


def has_prose(text):
    for token in text.split():
        token = token.strip(WRAPPING)
        if token and not token.startswith("-") and PROSE.fullmatch(token):
            return True
    return False


def key(text):
    return " ".join(text.casefold().split())


def bucket(text):
    words = len(WORD.findall(text))
    for low, high, name in BUCKETS:
        if words >= low and (high is None or words <= high):
            return name
    return None


def gather(root, domains, drop):
    """label -> set of texts of the domains' catalogues, and the domains found."""
    texts = {}
    found = []
    for domain in domains:
        present = False
        for folder, label in LOCALES.items():
            path = root / folder / "LC_MESSAGES" / (domain + ".mo")
            if not path.is_file():
                continue
            present = True
            for msgid, msgstr in catalogue(path):
                original = cleaned(msgid)
                if has_prose(original):
                    texts.setdefault("en", set()).add(original)
                else:
                    drop("no prose", "en", original)
                if not msgstr:
                    continue
                translation = cleaned(msgstr)
                if words(translation) <= words(original):
                    drop("untranslated", label, translation)
                elif not has_prose(translation):
                    drop("no prose", label, translation)
                else:
                    texts.setdefault(label, set()).add(translation)
        if present:
            found.append(domain)
        else:
            sys.stderr.write(f"labelled_set: no catalogue of {domain}, skipped\n")
    return texts, found


def main():
    args = sys.argv[1:]
    domains = DOMAINS
    half = None
    if len(args) >= 2 and args[0] == "--domains":
        domains = [d for d in args[1].split(",") if d]
        args = args[2:]
    elif len(args) >= 2 and args[0] == "--half":
        if args[1] not in HALVES:
            sys.exit(f"labelled_set: --half is one of {', '.join(HALVES)}")
        half = args[1]
        domains = HALVES[half]
        args = args[2:]
    root = Path(args[0] if args else "/usr/share/locale")
    removed = {}  # rule -> label -> texts

    def drop(rule, label, text):
        removed.setdefault(rule, {}).setdefault(label, set()).add(text)

    texts, found = gather(root, domains, drop)
    labels_of = {}
    for label, group in texts.items():
        for text in group:
            labels_of.setdefault(key(text), set()).add(label)
    for label in texts:
        shared = {t for t in texts[label] if len(labels_of[key(t)]) > 1}
        for text in shared:
            drop("shared", label, text)
        texts[label] -= shared
    if half == "held-out":
        # A text that the tuning half has too (the same message in two
        # domains) was read while tuning: it is no held-out text.
        tuning, _ = gather(root, HALVES["tuning"], lambda rule, label, text: None)
        seen = {key(t) for group in tuning.values() for t in group}
        for label in texts:
            read = {t for t in texts[label] if key(t) in seen}
            for text in read:
                drop("in the tuning half", label, text)
            texts[label] -= read
    sys.stderr.write(f"labelled_set: domains {' '.join(found)}\n")
    for rule in ("untranslated", "no prose", "shared", "in the tuning half"):
        if rule not in removed and rule == "in the tuning half":
            continue
        counts = removed.get(rule, {})
        detail = " ".join(f"{label}={len(counts[label])}" for label in sorted(counts))
        total = sum(len(group) for group in counts.values())
        sys.stderr.write(f"labelled_set: rule '{rule}' removed {total} texts: {detail}\n")
    out = sys.stdout
    for label in sorted(texts):
        for text in sorted(texts[label]):
            name = bucket(text)
            if name:
                escaped = text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
                out.write(f"{label}\t{name}\t{escaped}\n")


if __name__ == "__main__":
    main()
