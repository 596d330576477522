#!/usr/bin/env python3
"""Real pages translated the way a page translator would, in three ways
(bench/pages/run.sh says which pages and starts one server per page and way):

  a  text pieces: each text node of a block alone, as "format" "text" with
     "from" "auto" (the pieces that inline markup cuts a sentence into);
  b  html blocks: each block with its inline markup as one fragment, "format"
     "html", with the page's language given;
  c  plain blocks: each block's plain text whole, "format" "text", with the
     page's language given: the ceiling that markup should not lower.

A block is what a page translator sends as one unit: the content of a block
element (p, li, td, h2, pre, ...) with its inline elements, up to the next
block element's start or end. Texts go in requests of BATCH texts, one after
the other. While a way runs, the server's processes (the server and every
process below it) are sampled from /proc: their number and the sum of their
PSS (smaps_rollup). A way's page goes through its server 1 + WARM_PASSES times:
the wall time is the median of the warm passes, the other figures cover all.
The time target compares (b) and (c) on one more server, request by request
in turn, so that both meet the same load of the machine.

Usage: pages.py prepare WORK PAGE-SPEC...    (NAME:LANG:TARGET:groff:PATH or NAME:LANG:TARGET:html:PATH)
       pages.py run WORK NAME WAY PORT PID
       pages.py time WORK NAME PORT
       pages.py report WORK
"""
import html
import html.parser
import json
import re
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "quality"))
from quality import chrf  # noqa: E402

BATCH = 50
# After the first pass (which starts the pipelines), the page goes through
# this many more times; the wall time is their median.
WARM_PASSES = 3
# The time target's passes over the page, (c) and (b) request by request, on one server.
SIDE_BY_SIDE_PASSES = 9
BLOCK = {"address", "article", "aside", "blockquote", "body", "caption", "dd", "details", "dialog", "div",
         "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
         "head", "header", "hr", "html", "li", "main", "nav", "ol", "p", "pre", "section", "summary",
         "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul"}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
SKIPPED = {"script", "style", "title", "textarea"}


class Blocks(html.parser.HTMLParser):
    """Cuts a page into blocks: [(fragment, pieces)], a fragment being the
    block's HTML with its inline elements, pieces its text nodes."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.blocks = []
        self.parts = []   # HTML of the block so far
        self.pieces = []  # its text nodes, references as in the page
        self.open = []    # inline elements open in the block: (name, start tag)
        self.skipping = 0

    def flush(self):
        # An inline element that a block element interrupts is closed here
        # and opened again in the next block, as a browser's tree has it.
        fragment = "".join(self.parts) + "".join(f"</{name}>" for name, _ in reversed(self.open))
        if any(piece.strip() for piece in self.pieces):
            self.blocks.append((fragment, [p for p in self.pieces if p.strip()]))
        self.parts = [tag for _, tag in self.open]
        self.pieces = []

    def handle_starttag(self, tag, attrs):
        if tag in SKIPPED:
            self.skipping += 1
        if self.skipping:
            return
        if tag in BLOCK and tag != "br":
            self.flush()
            return
        raw = self.get_starttag_text()
        self.parts.append(raw)
        if tag not in VOID:
            self.open.append((tag, raw))
        self.pieces.append("")  # a tag cuts the text

    def handle_startendtag(self, tag, attrs):
        if self.skipping:
            return
        if tag in BLOCK and tag != "br":
            self.flush()
            return
        self.parts.append(self.get_starttag_text())
        self.pieces.append("")

    def handle_endtag(self, tag):
        if tag in SKIPPED:
            self.skipping = max(0, self.skipping - 1)
            return
        if self.skipping or tag in VOID:
            return
        if tag in BLOCK:
            self.flush()
            return
        if not any(name == tag for name, _ in self.open):
            return  # a stray end tag: browsers drop it
        while self.open:
            name, _ = self.open.pop()
            self.parts.append(f"</{name}>")
            if name == tag:
                break
        self.pieces.append("")

    def text(self, raw):
        if self.skipping:
            return
        self.parts.append(raw)
        if not self.pieces:
            self.pieces.append("")
        self.pieces[-1] += raw

    def handle_data(self, data):
        self.text(html.escape(data, quote=False))

    def handle_entityref(self, name):
        self.text(f"&{name};")

    def handle_charref(self, name):
        self.text(f"&#{name};")

    def close(self):
        super().close()
        self.flush()


def plain(fragment):
    """The text of a fragment: tags dropped, <br> a line break, references decoded."""
    text = re.sub(r"<br\s*/?>", "\n", fragment, flags=re.I)
    text = re.sub(r"<!--.*?-->|<[^>]*>", "", text, flags=re.S)
    return html.unescape(text)


def page_html(kind, path, work):
    if kind == "html":
        return Path(path).read_text(encoding="utf-8", errors="replace")
    source = subprocess.run(["zcat", "-f", path], check=True, capture_output=True).stdout
    # -k: preconv turns the page's UTF-8 into groff's own escapes. In the
    # work folder: grohtml writes the images of tables there.
    return subprocess.run(["groff", "-k", "-Thtml", "-mandoc"], input=source, check=True, capture_output=True,
                          cwd=work).stdout.decode("utf-8", errors="replace")


def prepare(work, specs):
    pages = []
    for spec in specs:
        name, lang, target, kind, path = spec.split(":", 4)
        parser = Blocks()
        parser.feed(page_html(kind, path, work))
        parser.close()
        blocks = [{"html": fragment, "pieces": [html.unescape(p) for p in pieces], "plain": plain(fragment)}
                  for fragment, pieces in parser.blocks]
        pages.append({"name": name, "lang": lang, "target": target, "path": path, "blocks": blocks})
    Path(work, "pages.json").write_text(json.dumps(pages, ensure_ascii=False), encoding="utf-8")


def descendants(pid):
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_kb(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.peak_pss, self.peak_processes = pid, threading.Event(), 0, 0

    def run(self):
        while not self.stop.is_set():
            pids = descendants(self.pid)
            self.peak_processes = max(self.peak_processes, len(pids))
            self.peak_pss = max(self.peak_pss, sum(pss_kb(p) for p in pids))
            self.stop.wait(0.1)


def post(port, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/translate", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=600) as reply:
            return json.load(reply)["translations"], None
    except urllib.error.HTTPError as e:
        return None, e.read().decode("utf-8", errors="replace")


def load_page(work, name):
    return next(p for p in json.loads(Path(work, "pages.json").read_text(encoding="utf-8")) if p["name"] == name)


def requests_of(page, way):
    blocks = page["blocks"]
    if way == "a":
        return [piece for block in blocks for piece in block["pieces"]], {"from": "auto", "to": page["target"]}
    if way == "b":
        return [block["html"] for block in blocks], {"from": page["lang"], "to": page["target"], "format": "html"}
    return [block["plain"] for block in blocks], {"from": page["lang"], "to": page["target"]}


def one_pass(port, texts, common):
    """The page's texts in requests of BATCH: translations, failed texts, errors, wall time."""
    translations, failed, errors = [], 0, []
    began = time.monotonic()
    for at in range(0, len(texts), BATCH):
        part = texts[at:at + BATCH]
        answer, error = post(port, {"texts": part, **common})
        if answer is None or len(answer) != len(part):
            failed += len(part)
            errors.append(error or "wrong number of translations")
            answer = part
        translations += answer
    return translations, failed, errors, time.monotonic() - began


def median(values):
    return sorted(values)[len(values) // 2]


def run(work, name, way, port, pid):
    page = load_page(work, name)
    blocks = page["blocks"]
    texts, common = requests_of(page, way)
    sampler = Sampler(pid)
    sampler.start()
    walls = []
    for _ in range(1 + WARM_PASSES):
        translations, failed, errors, wall = one_pass(port, texts, common)
        walls.append(wall)
    wall = median(walls[1:])
    time.sleep(0.2)
    sampler.stop.set()
    sampler.join()
    # Each block's translated text, for chrF.
    if way == "a":
        outputs, k = [], 0
        for block in blocks:
            outputs.append(" ".join(translations[k:k + len(block["pieces"])]))
            k += len(block["pieces"])
    elif way == "b":
        outputs = [plain(t) for t in translations]
    else:
        outputs = translations
    result = {"texts": len(texts), "wall": wall, "cold": walls[0], "pss_mb": sampler.peak_pss / 1024,
              "processes": sampler.peak_processes, "failed": failed, "errors": errors[:3], "outputs": outputs}
    Path(work, f"result-{name}-{way}.json").write_text(json.dumps(result, ensure_ascii=False), encoding="utf-8")


def time_side_by_side(work, name, port):
    """(b) and (c) in turn on one warm server, request by request: each pass
    sends the page's requests of (c) and (b) alternately, the first of each
    pair changing from pass to pass, so that both meet the same load of the
    machine within a few milliseconds (a whole pass apart, a shared machine's
    load shifts by more than the difference measured). A way's time is the
    sum over its requests of each request's median time over the passes."""
    page = load_page(work, name)
    ways = {way: requests_of(page, way) for way in "bc"}
    for way in "bc":
        one_pass(port, *ways[way])
    count = len(ways["b"][0])
    starts = range(0, count, BATCH)
    times = {way: [[] for _ in starts] for way in "bc"}
    for n in range(SIDE_BY_SIDE_PASSES):
        for k, at in enumerate(starts):
            for way in ("cb" if n % 2 == 0 else "bc"):
                texts, common = ways[way]
                began = time.monotonic()
                post(port, {"texts": texts[at:at + BATCH], **common})
                times[way][k].append(time.monotonic() - began)
    result = {way: sum(median(request) for request in times[way]) for way in "bc"}
    Path(work, f"result-{name}-time.json").write_text(json.dumps(result), encoding="utf-8")


def report(work):
    pages = json.loads(Path(work, "pages.json").read_text(encoding="utf-8"))
    print(f"Blocks in requests of {BATCH} texts, one request at a time; a fresh server for each page and way;")
    print(f"wall time: the median of {WARM_PASSES} passes after a first one that starts the pipelines (cold: that one);")
    print(f"b/c: {SIDE_BY_SIDE_PASSES} passes of (c) and (b) request by request in turn on one more warm server,")
    print("each request's median time summed over the page.")
    print("(a) text pieces, from auto; (b) html blocks, from the page's language; (c) the blocks' plain text whole.")
    print("chrF (6-grams, beta 2) of (a) and (b) against (c).")
    print()
    header = (f"{'page':<14} {'pair':<6} {'blocks':>6} | {'texts a/b/c':>14} | {'wall s a/b/c':>18} {'b/c':>5} "
              f"{'cold b/c':>8} | "
              f"{'peak PSS MB a/b/c':>17} | {'processes a/b/c':>15} | {'chrF a':>6} {'chrF b':>6} | failed")
    print(header)
    print("-" * len(header))
    met = {"time": True, "chrf": True, "failed": True}
    man_es = None
    for page in pages:
        r = {way: json.loads(Path(work, f"result-{page['name']}-{way}.json").read_text(encoding="utf-8"))
             for way in "abc"}
        reference = r["c"]["outputs"]
        chrf_a = chrf(r["a"]["outputs"], reference)
        chrf_b = chrf(r["b"]["outputs"], reference)
        side = json.loads(Path(work, f"result-{page['name']}-time.json").read_text(encoding="utf-8"))
        time_ratio = side["b"] / side["c"] if side["c"] > 0 else 0
        failed = sum(r[w]["failed"] for w in "abc")
        met["time"] &= time_ratio <= 1.1
        met["chrf"] &= chrf_b >= 100 - 0.5
        met["failed"] &= failed == 0
        pair = f"{page['lang']}>{page['target']}"
        print(f"{page['name']:<14} {pair:<6} {len(page['blocks']):>6} | "
              f"{r['a']['texts']:>4}/{r['b']['texts']:>4}/{r['c']['texts']:>4} | "
              f"{r['a']['wall']:>6.2f}/{r['b']['wall']:>5.2f}/{r['c']['wall']:>5.2f} {time_ratio:>5.2f} "
              f"{r['b']['cold'] / max(r['c']['cold'], 1e-9):>8.2f} | "
              f"{r['a']['pss_mb']:>5.0f}/{r['b']['pss_mb']:>5.0f}/{r['c']['pss_mb']:>5.0f} | "
              f"{r['a']['processes']:>5}/{r['b']['processes']:>4}/{r['c']['processes']:>4} | "
              f"{chrf_a:>6.1f} {chrf_b:>6.1f} | {failed}")
        for way in "abc":
            for error in r[way]["errors"]:
                print(f"    ({way}) {error[:160]}")
        if page["name"] == "man.1-es":
            man_es = r["a"]
    print()

    def verdict(ok):
        return "met" if ok else "NOT met"
    print(f"target (b) within 1.1x of (c) in wall time on every page: {verdict(met['time'])}")
    print(f"target (b) within 0.5 chrF of (c) (chrF b >= 99.5) on every page: {verdict(met['chrf'])}")
    print(f"target 0 failed texts on every page and way: {verdict(met['failed'])}")
    if man_es is not None:
        ok = man_es["pss_mb"] <= 1024 and man_es["processes"] <= 120
        print(f"target es man(1) into English, (a): peak PSS {man_es['pss_mb']:.0f} MB <= 1024 MB and "
              f"{man_es['processes']} processes <= 120: {verdict(ok)}")


def main():
    command = sys.argv[1]
    if command == "prepare":
        prepare(sys.argv[2], sys.argv[3:])
    elif command == "run":
        run(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    elif command == "time":
        time_side_by_side(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "report":
        report(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
