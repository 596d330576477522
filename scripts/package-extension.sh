#!/usr/bin/env bash
# Builds the page translator's installable packages from extension/:
#
#   scripts/package-extension.sh [--out DIR] [--source DIR]
#   scripts/package-extension.sh --pairs FILE
#
#   DIR/lumaglot-chromium.zip   for Chromium and Chrome (load unpacked after
#                               unzipping, or upload to a store)
#   DIR/lumaglot-firefox.xpi    for Firefox (about:debugging, or signing)
#
# DIR defaults to dist/ of this repository. The archives are reproducible: the
# same extension/ gives the same bytes (sorted entries, fixed times and modes),
# so a packaging build can compare them. Each archive gets a manifest trimmed
# for its browser: Chromium's drops browser_specific_settings and
# background.scripts, Firefox's drops "key" (its IDs come from
# browser_specific_settings) and background.service_worker. Only files the
# extension uses are packed: editor leftovers and dotfiles stay out.
# --pairs FILE writes the extension's table of language pairs to Debian
# packages (extension/pairs.json: "es-pt": "apertium-es-pt", two-letter
# codes where the catalogue has three) from apertium/apertium-pairs.tsv,
# and packs nothing; run it after scripts/update-pair-catalogue.sh.
# Needs python3 (standard library only).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/dist"
source="$repo/extension"
pairs=

die() { echo "package-extension: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || die "--out needs a folder"; out=$2; shift 2 ;;
    --source) [ $# -ge 2 ] || die "--source needs a folder"; source=$2; shift 2 ;;
    --pairs) [ $# -ge 2 ] || die "--pairs needs a file"; pairs=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done

command -v python3 >/dev/null || die "python3 is needed"

if [ -n "$pairs" ]; then
  python3 - "$repo/apertium/apertium-pairs.tsv" "$pairs" <<'PY'
import json, sys

# The catalogue's ISO 639-2/3 codes -> the codes lumaglot and browsers use.
THREE = {'eng': 'en', 'spa': 'es', 'cat': 'ca', 'fra': 'fr', 'por': 'pt', 'ita': 'it', 'glg': 'gl',
         'ron': 'ro', 'oci': 'oc', 'epo': 'eo', 'eus': 'eu', 'bre': 'br', 'cym': 'cy', 'nob': 'nb',
         'nno': 'nn', 'dan': 'da', 'swe': 'sv', 'isl': 'is', 'mkd': 'mk', 'bul': 'bg', 'slv': 'sl',
         'hbs': 'sh', 'rus': 'ru', 'ukr': 'uk', 'bel': 'be', 'pol': 'pl', 'nld': 'nl', 'afr': 'af',
         'hin': 'hi', 'urd': 'ur', 'ind': 'id', 'zlm': 'ms', 'srd': 'sc', 'arg': 'an', 'kaz': 'kk',
         'tat': 'tt', 'fao': 'fo', 'deu': 'de', 'sme': 'se'}
pairs = {}
for line in open(sys.argv[1], encoding='utf-8'):
    if line.startswith('#') or not line.strip():
        continue
    mode, package = line.rstrip('\n').split('\t')
    parts = mode.split('-')
    if len(parts) != 2:
        continue  # a variant mode such as eco-es-fr, or a transliterator
    a, b = (THREE.get(p.split('_')[0], p.split('_')[0]) for p in parts)
    if len(a) <= 3 and len(b) <= 3 and a != b:
        pairs.setdefault(a + '-' + b, package)  # the first mode of a pair names its package
with open(sys.argv[2], 'w', encoding='utf-8') as f:
    f.write(json.dumps(dict(sorted(pairs.items())), indent=0) + '\n')
PY
  exit 0
fi

[ -f "$source/manifest.json" ] || die "no manifest.json in $source"
mkdir -p "$out"

python3 - "$source" "$out" <<'PY'
import json, os, sys, zipfile

source, out = sys.argv[1], sys.argv[2]
PACKED = {".js", ".json", ".html", ".css", ".png", ".svg"}
EPOCH = (1980, 1, 1, 0, 0, 0)  # the oldest time a zip entry can hold

with open(os.path.join(source, "manifest.json"), encoding="utf-8") as f:
    manifest = json.load(f)

def files():
    for root, dirs, names in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(names):
            if name.startswith(".") or os.path.splitext(name)[1] not in PACKED:
                continue
            path = os.path.join(root, name)
            yield os.path.relpath(path, source).replace(os.sep, "/"), path

def for_browser(browser):
    m = json.loads(json.dumps(manifest))
    background = m.get("background", {})
    if browser == "chromium":
        m.pop("browser_specific_settings", None)
        background.pop("scripts", None)
    else:
        m.pop("key", None)
        background.pop("service_worker", None)
    return (json.dumps(m, indent=2, ensure_ascii=False) + "\n").encode("utf-8")

def pack(browser, name):
    target = os.path.join(out, name)
    partial = target + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        for rel, path in sorted(files()):
            info = zipfile.ZipInfo(rel, EPOCH)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            if rel == "manifest.json":
                data = for_browser(browser)
            else:
                with open(path, "rb") as f:
                    data = f.read()
            z.writestr(info, data)
    os.replace(partial, target)
    print(target)

pack("chromium", "lumaglot-chromium.zip")
pack("firefox", "lumaglot-firefox.xpi")
PY
