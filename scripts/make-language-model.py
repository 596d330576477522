#!/usr/bin/env python3
"""Builds lang/language_model.bin, the word and letter statistics per
language that the recognizer weighs short texts with, from the gettext
catalogues of Debian 12 packages (system tools and libraries, and
LibreOffice's interface): `apt-get download` of the packages named below,
their .mo files extracted with `dpkg-deb -x` (the package lists must be
current: `apt-get update`). English comes from the msgids,
every other language from its msgstrs (an untranslated one is left out).

None of the domains that bench/detect measures recognition on is read (their
packages are not fetched), nor the gnulib copies and gettext-runtime that
share their texts, nor iso-codes (lists of names rather than prose).

Features of a text, after printf conversions are taken out, on its words in
lower case: the word itself, and the letter 1- to 4-grams of the word with
"^" and "$" at its ends. Per language and kind (word or letter n-gram), a
feature's probability is (count + 0.5) / (total + 0.5 * distinct features of
the kind); a feature is kept when it was counted at least MIN_COUNT times in
one language.

The file, little-endian:
  "LGLM", u32 version 1, u32 language count K, K codes of 4 bytes (NUL-padded),
  u32 feature count F, then F records sorted by hash: u32 hash, K bytes;
  byte k is round(-4 * ln p) of language k (at most 255).
A feature's hash is 32-bit FNV-1a over the code points of its text (a word
feature starts with U+0001), each code point XORed in whole.

Usage: scripts/make-language-model.py [--debs DIR] [output, default lang/language_model.bin]
--debs reuses (or keeps) the downloaded packages in DIR.
"""
import math
import re
import struct
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

# The .mo reader and the printf conversions of bench/detect's labelled set:
# both read catalogues the same way.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench" / "detect"))
from labelled_set import CONVERSION, catalogue  # noqa: E402

# Packages whose catalogues are read: desktop and system libraries and tools.
PACKAGES = [
    "adduser", "appstream", "apt", "at-spi2-common", "binutils-common", "dpkg", "git", "gnupg-l10n",
    "gsettings-desktop-schemas", "krb5-locales", "libapt-pkg6.0", "libavahi-common-data", "libdpkg-perl",
    "libelf1", "libgdk-pixbuf2.0-common", "libglib2.0-data", "libgnutls30", "libgstreamer1.0-0",
    "libgtk-3-common", "libgtk2.0-common", "libidn2-0", "libpam-runtime", "libpopt0", "libpq5", "man-db",
    "net-tools", "packagekit", "polkitd", "postgresql-15", "postgresql-client-15", "procps",
    "python-apt-common", "shared-mime-info", "software-properties-common", "systemd", "xdg-user-dirs",
    "xkb-data", "xz-utils",
    # LibreOffice's interface, the same texts in every language.
    "libreoffice-l10n-ca", "libreoffice-l10n-de", "libreoffice-l10n-es", "libreoffice-l10n-eu",
    "libreoffice-l10n-fr", "libreoffice-l10n-gl", "libreoffice-l10n-it", "libreoffice-l10n-nl",
    "libreoffice-l10n-oc", "libreoffice-l10n-pt", "libreoffice-l10n-pt-br", "libreoffice-l10n-ro",
]
# Where the packages keep their catalogues: <folder>/<locale>/LC_MESSAGES.
CATALOGUE_FOLDERS = ["usr/share/locale", "usr/lib/libreoffice/program/resource"]
# Never read, whatever package ships them: bench/detect's domains and those
# that carry their texts.
EXCLUDED_DOMAINS = {"coreutils", "tar", "sed", "grep", "findutils", "diffutils", "bash", "wget", "shadow",
                    "gettext-tools", "make", "gawk", "libc", "psmisc", "gettext-runtime"}
# Locale folder -> language, as bench/detect labels them.
LOCALES = {"en": "en", "es": "es", "ca": "ca", "fr": "fr", "pt": "pt", "pt_BR": "pt", "pt-BR": "pt", "it": "it", "gl": "gl",
           "ro": "ro", "oc": "oc", "de": "de", "nl": "nl", "eu": "eu"}
LANGUAGES = ["en", "es", "ca", "fr", "pt", "it", "gl", "ro", "oc", "de", "nl", "eu"]
MIN_COUNT = 2
SMOOTHING = 0.5
MAX_NGRAM = 4
SCALE = 4.0

WORD = re.compile(r"[^\W\d_]+(?:['\u2019][^\W\d_]+)*")
MARKUP = re.compile(r"<[^>]*>|&\w+;")


def words(text):
    text = MARKUP.sub(" ", CONVERSION.sub(" ", text))
    return [w.replace("\u2019", "'").lower() for w in WORD.findall(text)]


def fnv(text):
    h = 2166136261
    for c in text:
        h = ((h ^ ord(c)) * 16777619) & 0xFFFFFFFF
    return h


def features(word):
    yield "w", "\x01" + word
    padded = "^" + word + "$"
    for n in range(1, MAX_NGRAM + 1):
        for i in range(len(padded) - n + 1):
            gram = padded[i:i + n]
            if gram not in ("^", "$"):
                yield "g", gram


def fetch(debs):
    debs.mkdir(parents=True, exist_ok=True)
    missing = [p for p in PACKAGES if not list(debs.glob(p + "_*.deb"))]
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=debs, check=True)


def texts_by_language(root):
    texts = {language: set() for language in LANGUAGES}
    catalogues = [(root / base / folder / "LC_MESSAGES", folder, language)
                  for base in CATALOGUE_FOLDERS for folder, language in LOCALES.items()]
    for directory, folder, language in catalogues:
        for mo in sorted(directory.glob("*.mo")) if directory.is_dir() else []:
            domain = mo.stem
            if domain in EXCLUDED_DOMAINS or domain.endswith("-gnulib"):
                continue
            for msgid, msgstr in catalogue(mo):
                texts["en"].add(msgid)
                if folder != "en" and msgstr and set(words(msgstr)) - set(words(msgid)):
                    texts[language].add(msgstr)
    return texts


def main():
    args = sys.argv[1:]
    debs = None
    if len(args) >= 2 and args[0] == "--debs":
        debs = Path(args[1])
        args = args[2:]
    output = Path(args[0] if args else Path(__file__).resolve().parent.parent / "lang/language_model.bin")
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        debs = debs or work / "debs"
        fetch(debs)
        root = work / "root"
        for deb in sorted(debs.glob("*.deb")):
            if any(deb.name.startswith(p + "_") for p in PACKAGES):
                subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        texts = texts_by_language(root)
    counts = {language: Counter() for language in LANGUAGES}
    for language, group in texts.items():
        for text in group:
            for word in words(text):
                counts[language].update(f for f in features(word))
    kept = set()
    for counter in counts.values():
        kept.update(f for f, n in counter.items() if n >= MIN_COUNT)
    distinct = Counter(kind for kind, _ in kept)
    totals = {(language, kind): 0 for language in LANGUAGES for kind in "wg"}
    for language, counter in counts.items():
        for (kind, _), n in counter.items():
            totals[language, kind] += n
    records = {}
    for feature in kept:
        kind = feature[0]
        values = []
        for language in LANGUAGES:
            p = (counts[language][feature] + SMOOTHING) / (totals[language, kind] + SMOOTHING * distinct[kind])
            values.append(min(255, round(-SCALE * math.log(p))))
        h = fnv(feature[1])
        # A clash keeps the more frequent feature (then the first by text).
        if h in records:
            rank = (sum(counts[l][feature] for l in LANGUAGES), records[h][0] > feature)
            if rank <= (sum(counts[l][records[h][0]] for l in LANGUAGES), False):
                continue
        records[h] = (feature, values)
    out = bytearray(b"LGLM")
    out += struct.pack("<II", 1, len(LANGUAGES))
    for language in LANGUAGES:
        out += language.encode("ascii").ljust(4, b"\0")
    out += struct.pack("<I", len(records))
    for h in sorted(records):
        out += struct.pack("<I", h) + bytes(records[h][1])
    output.write_bytes(bytes(out))
    summary = " ".join(f"{l}={len(texts[l])}" for l in LANGUAGES)
    sys.stderr.write(f"make-language-model: texts {summary}; {len(records)} features "
                     f"({distinct['w']} words, {distinct['g']} letter n-grams), {len(out)} bytes in {output}\n")


if __name__ == "__main__":
    main()
