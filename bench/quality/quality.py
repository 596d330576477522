#!/usr/bin/env python3
"""Scores lumaglot's translations with chrF (character 6-grams, beta 2, in
percent) against the gettext catalogues' own references: msgid (English) and
msgstr (the other language) of the same entry, in both directions, for each
language that a default install translates. A pair is scored direct (one
request, when a mode for the pair is installed) and routed (two requests
through Spanish or Catalan, the first pivot whose two pairs are installed),
side by side; "n/a" where there is none.

Usage: bench/quality/quality.py PORT [texts per language, default 300]
       (bench/quality/run.sh starts the server)
"""
import hashlib
import json
import os
import re
import sys
import urllib.request
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "detect"))
from labelled_set import DOMAINS, WORD, catalogue, cleaned  # noqa: E402

LANGUAGES = ["es", "ca", "fr", "pt", "it", "gl", "ro", "oc"]
PIVOTS = ["es", "ca"]
ALPHA3 = {"en": "eng", "es": "spa", "ca": "cat", "fr": "fra", "pt": "por", "it": "ita", "gl": "glg",
          "ro": "ron", "oc": "oci"}
N = 6
BETA = 2.0


def ngrams(text, n):
    text = " ".join(text.split())
    return Counter(text[i:i + n] for i in range(len(text) - n + 1))


def chrf(hypotheses, references):
    """Corpus chrF: n-gram statistics summed over the texts, averaged over n = 1..6."""
    precisions, recalls = [], []
    for n in range(1, N + 1):
        match = hyp = ref = 0
        for h, r in zip(hypotheses, references):
            hc, rc = ngrams(h, n), ngrams(r, n)
            match += sum((hc & rc).values())
            hyp += sum(hc.values())
            ref += sum(rc.values())
        precisions.append(match / hyp if hyp else 0.0)
        recalls.append(match / ref if ref else 0.0)
    p, r = sum(precisions) / N, sum(recalls) / N
    if p + r == 0:
        return 0.0
    return 100 * (1 + BETA ** 2) * p * r / (BETA ** 2 * p + r)


def entries(language, count):
    """Up to count (English, other) entries of 3 to 30 words, chosen by hash."""
    folders = ["pt", "pt_BR"] if language == "pt" else [language]
    found = {}
    for domain in DOMAINS:
        for folder in folders:
            path = Path("/usr/share/locale") / folder / "LC_MESSAGES" / (domain + ".mo")
            if not path.is_file():
                continue
            for msgid, msgstr in catalogue(path):
                english, other = cleaned(msgid), cleaned(msgstr)
                if not other or other == english or not 3 <= len(WORD.findall(english)) <= 30:
                    continue
                found.setdefault(english, other)
    ranked = sorted(found.items(), key=lambda e: hashlib.sha1(e[0].encode()).hexdigest())
    return ranked[:count]


def modes_directory():
    return Path(os.environ.get("LUMAGLOT_APERTIUM_MODES") or "/usr/share/apertium/modes")


def direct(source, target):
    names = [f"{a}-{b}.mode" for a in (source, ALPHA3[source]) for b in (target, ALPHA3[target])]
    return any((modes_directory() / name).is_file() for name in names)


def translate(port, texts, source, target):
    body = json.dumps({"texts": texts, "from": source, "to": target}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/translate", body,
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as reply:
        return json.load(reply)["translations"]


def scores(port, texts, references, source, target):
    direct_score = routed_score = None
    via = ""
    if direct(source, target):
        direct_score = chrf(translate(port, texts, source, target), references)
    for pivot in PIVOTS:
        if pivot in (source, target) or not (direct(source, pivot) and direct(pivot, target)):
            continue
        middle = translate(port, texts, source, pivot)
        routed_score = chrf(translate(port, middle, pivot, target), references)
        via = pivot
        break
    return direct_score, routed_score, via


def cell(score):
    return f"{score:6.1f}" if score is not None else "   n/a"


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    print(f"chrF (6-grams, beta 2) against the catalogues' references, up to {count} texts of 3-30 words a language")
    print("| pair | texts | direct | routed | via |")
    print("|---|---:|---:|---:|---|")
    for language in LANGUAGES:
        pairs = entries(language, count)
        if not pairs:
            print(f"| en ↔ {language} | 0 | n/a | n/a | no catalogue |")
            continue
        english = [e for e, _ in pairs]
        other = [o for _, o in pairs]
        for source, target, texts, references in (("en", language, english, other),
                                                   (language, "en", other, english)):
            d, r, via = scores(port, texts, references, source, target)
            print(f"| {source} → {target} | {len(texts)} | {cell(d).strip()} | {cell(r).strip()} | {via or '—'} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
