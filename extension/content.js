// The page half of the translator. It cuts the page into units (the inline
// content of each block element, every translatable attribute, the document
// title), finds the page's language once, sends the units nearest the
// viewport first and writes the translations back, a few milliseconds at a
// time so that the page never stalls. A block goes out as one HTML fragment
// whose inline elements are attribute-free placeholders (<x1>…</x1>, <x2/>):
// the page's attributes never leave the tab, and the engine's answer is read
// by the tokenizer below, never by the HTML parser. The translation is
// rebuilt from the block's own nodes, moved to where their placeholders came
// back, so elements, listeners and the page's references to its text nodes
// survive; "Show original" puts every node back where it was.
//
// The background injects this file on demand (into the top frame only:
// same-origin frames and open shadow roots are reached from here); a second
// injection finds the first one and stops.
'use strict';

(() => {
  if (globalThis.lumaglotPage) return;
  const api = globalThis.browser ?? globalThis.chrome;
  const t = (name, ...subs) => api.i18n.getMessage(name, subs.map(String)) || name;

  // Never translated, nor looked into.
  const SKIPPED = new Set(['SCRIPT', 'STYLE', 'PRE', 'TEXTAREA', 'NOSCRIPT', 'TEMPLATE', 'SVG',
    'MATH', 'CANVAS', 'VIDEO', 'AUDIO', 'OBJECT', 'EMBED', 'SELECT', 'LUMAGLOT-NOTICE',
    'LUMAGLOT-BUBBLE', 'HEAD', 'LINK', 'META']);
  // Inline elements whose content is translated with their sentence.
  const INLINE = new Set(['A', 'ABBR', 'ACRONYM', 'B', 'BDI', 'BDO', 'BIG', 'CITE', 'DATA', 'DEL',
    'DFN', 'EM', 'FONT', 'I', 'INS', 'LABEL', 'MARK', 'Q', 'S', 'SMALL', 'SPAN', 'STRIKE',
    'STRONG', 'SUB', 'SUP', 'TIME', 'TT', 'U', 'NOBR', 'OUTPUT', 'METER', 'PROGRESS']);
  // Inline elements that stand in a sentence but whose content is not
  // translated: code, images, form controls. They travel as <xN/>.
  const ATOMIC = new Set(['CODE', 'KBD', 'SAMP', 'VAR', 'BR', 'WBR', 'IMG', 'INPUT', 'BUTTON',
    'SELECT', 'TEXTAREA', 'SVG', 'MATH', 'IFRAME', 'CANVAS', 'VIDEO', 'AUDIO', 'OBJECT', 'EMBED',
    'PICTURE', 'SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'RUBY', 'SLOT']);
  const ATTRIBUTES = ['title', 'alt', 'placeholder', 'aria-label'];
  const LETTER = /\p{L}/u;

  // The longest stretch of work between two yields (a long task is 50): on a
  // page of hundreds of thousands of nodes a collection can pause the walk
  // for 30-40 ms within one stretch, and it must still end under 50.
  const SLICE_MS = 12;
  // A pause the script does not control (a collection, the host busy with
  // other work) lands inside a slice now and then. Once a task has run
  // this long, slices are shorter for a while (down to a quarter), so that
  // the next pause still ends its task under 50 ms.
  const OVERRUN_MS = 40;
  const SHORTEST_SCALE = 0.25;
  // Each slice of writes costs the page one more layout of everything it
  // changed, and on a large page that costs the same for ten units as for
  // a thousand: answers are written in fewer, fuller slices; short enough
  // still that a collection's pause inside one ends its task under 50 ms.
  const WRITE_SLICE_MS = 20;
  // Once the screen is done, answers for the rest wait until the page is
  // walked (a page being laid out again after each slice of writes leaves
  // the walk a sliver of the time), then for each other (up to this many
  // units, or this long) so that fewer slices carry more.
  const GATHER_UNITS = 800;
  const GATHER_MS = 150;
  // The viewport goes in small batches, several at once, so that lumaglot
  // spreads them over its pipelines; the rest in large ones, fewer trips.
  const VIEW_BATCH = {units: 16, bytes: 4 * 1024};
  const LATER_BATCH = {units: 400, bytes: 128 * 1024};
  const IN_FLIGHT = 4;
  const NEAR_PX = 600;          // "near the viewport": translated in the first round
  const SAMPLE_UNITS = 6;       // the longest blocks that decide the page's language
  const SAMPLE_MAX_UNIT = 1500;
  const SAMPLE_MAX_CHARS = 4000;
  const EARLY_LOOK = 200;       // elements of each kind looked at for the early sample
  const EARLY_CHARS = 2000;
  const LONG_BLOCK = 400;       // a block this long is judged on its own text
  const SETTLE_MS = 200;        // added content is collected once the page calms down
  const MAX_HOLD_MS = 1500;

  // State of the page (one run at a time; generation ends an older run).
  let generation = 0;
  let job = null;               // {to, from, frontEnd, generation, pageLang}
  let status = {state: 'original'};
  let statusSeq = 0;
  const done = [];              // units written, in the order written
  let seen = new WeakSet();     // top-level nodes of collected units (and attributes' elements by name)
  let unitOfNode = new WeakMap(); // every text node of a written unit -> the unit
  // The units of a walk over the whole page (the first, a resumed one),
  // whose nodes are put in seen and unitOfNode only once another walk or a
  // change of text needs them: each young collection spends time on every
  // entry of a weak set or map whose node is new, and on a large page these
  // are hundreds of thousands. Those walks never meet the same node twice.
  let unnoted = [];
  let observer = null;
  const observedRoots = new Set();
  let pending = [];
  let settleTimer = null;
  let holdTimer = null;

  // ---- yielding ---------------------------------------------------------

  // Yielding is a new task, so that the answers coming in (message tasks)
  // get their turn between two slices; before any request is out there is
  // nothing to wait for, and the first round yields by scheduler.yield(),
  // which resumes ahead of other tasks.
  const channel = new MessageChannel();
  const wakeups = [];
  channel.port1.onmessage = () => { const wake = wakeups.shift(); if (wake) wake(); };
  function newTask(priority) {
    if (priority === 'continue' && globalThis.scheduler && typeof scheduler.yield === 'function') {
      return scheduler.yield();
    }
    if (globalThis.scheduler && typeof scheduler.postTask === 'function') {
      return scheduler.postTask(() => {}, {priority});
    }
    return new Promise((resolve) => { wakeups.push(resolve); channel.port2.postMessage(0); });
  }
  // One clock for every part of the script: a task is what runs between two
  // yields, whichever part yielded, so that work handed from one part to the
  // next (the first round, the language, the walk) never adds up in one task.
  // A task that starts from a message rather than a yield says so (taskBegins).
  let taskStarted = performance.now();
  function taskBegins() { taskStarted = performance.now(); }
  function taskMs() { return performance.now() - taskStarted; }
  let sliceScale = 1;
  function sliceMs() { return SLICE_MS * sliceScale; }
  async function yieldToPage(priority) {
    sliceScale = taskMs() > OVERRUN_MS ? Math.max(SHORTEST_SCALE, sliceScale / 2) : Math.min(1, sliceScale + 0.02);
    await newTask(priority);
    taskStarted = performance.now();
  }
  class Slicer {
    // priority: a name, or a function that gives one at each yield.
    constructor(priority = 'user-visible') {
      this.priority = priority;
    }

    async maybeYield() {
      if (taskMs() < sliceMs()) return;
      await yieldToPage(typeof this.priority === 'function' ? this.priority() : this.priority);
    }
  }

  // ---- cutting the page into units ---------------------------------------

  // Read from the attribute, not isContentEditable: that one brings the
  // page's style up to date first, which after a slice of writes is a
  // recalculation of the whole page inside the walk. The walk never enters
  // an editable element, so the attribute is where editing starts.
  function kept(element, attributed = element.hasAttributes()) {
    if (attributed) {
      if (element.getAttribute('translate') === 'no') return true;
      const names = element.getAttribute('class');
      if (names && names.includes('notranslate') && element.classList.contains('notranslate')) return true;
      const value = element.getAttribute('contenteditable');
      if (value !== null && value !== 'false') return true;
    }
    return editingDocuments.size > 0 && editingDocuments.has(element.ownerDocument);
  }
  // Documents in design mode (all of it editable), looked at as a walk starts.
  const editingDocuments = new Set();
  function noteEditing(doc) {
    if (doc.designMode === 'on') editingDocuments.add(doc);
    else editingDocuments.delete(doc);
  }

  function kindOf(element, attributed) {
    let tag = element.tagName;
    if (tag.charCodeAt(0) >= 97) tag = tag.toUpperCase();  // SVG and MathML names are in lower case
    if (kept(element, attributed)) return ATOMIC.has(tag) || INLINE.has(tag) ? 'atomic' : 'skip';
    if (ATOMIC.has(tag)) return 'atomic';
    if (INLINE.has(tag)) return 'inline';
    if (SKIPPED.has(tag)) return 'skip';
    if (tag.includes('-') || !knownBlock(tag)) {
      const display = getComputedStyle(element).display;
      if (display.startsWith('inline') || display === 'contents') return 'inline';
    }
    return 'block';
  }
  const BLOCKS = new Set(['ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'BODY', 'CAPTION', 'CENTER',
    'DD', 'DETAILS', 'DIALOG', 'DIR', 'DIV', 'DL', 'DT', 'FIELDSET', 'FIGCAPTION', 'FIGURE', 'FOOTER',
    'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HGROUP', 'HR', 'LEGEND', 'LI', 'MAIN',
    'MENU', 'NAV', 'OL', 'OPTGROUP', 'OPTION', 'P', 'SECTION', 'SUMMARY', 'TABLE', 'TBODY', 'TD',
    'TFOOT', 'TH', 'THEAD', 'TR', 'UL', 'IFRAME', 'HTML', 'FRAMESET']);
  function knownBlock(tag) { return BLOCKS.has(tag); }

  // An inline element that holds a block (a link around a whole card) is a
  // block itself: its inside is cut into units like any other.
  function holdsBlock(element, depth = 0) {
    for (let child = element.firstElementChild; child; child = child.nextElementSibling) {
      const kind = kindOf(child);
      if (kind === 'block' || kind === 'skip') return true;
      if (kind === 'inline' && (depth > 20 || holdsBlock(child, depth + 1))) return true;
    }
    return false;
  }

  const escapeText = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  // Most texts hold no markup and no run of spaces: a test costs less
  // than a replace that changes nothing.
  const MARKUP = /[&<>]/;
  const SPACE_RUN = /[\t\n\r\f]| {2}/;
  const TEXT = 3;
  const ELEMENT = 1;

  // A fingerprint of a text (FNV-1a of its code units, then its length).
  const FNV_START = 0x811c9dc5 | 0;
  function mix(hash, data) {
    for (let i = 0; i < data.length; i += 1) hash = Math.imul(hash ^ data.charCodeAt(i), 16777619);
    return Math.imul(hash ^ data.length, 16777619);
  }

  // A run of inline siblings as one fragment: text escaped, inline elements
  // as <xN>…</xN> (numbered from 1 in document order), atomic ones as <xN/>.
  // Beside it, the run's shape (t a text node, a an atomic element, p…) a
  // paired one and what it holds) and a fingerprint of its text, so that a
  // write finds the run's nodes again by following the shape, without
  // encoding it anew, and without keeping the page's own strings meanwhile.
  // The shape also fixes each placeholder's kind as the walk found it: a
  // custom element's kind is its style, which after a write the browser
  // would bring up to date to answer.
  function encodeRun(first, count) {
    let placeholders = 0;
    let shape = '';
    let hash = FNV_START;
    let html = '';
    let text = '';
    const visit = (node) => {
      const type = node.nodeType;
      if (type === TEXT) {
        let data = node.data;
        hash = mix(hash, data);
        shape += 't';
        if (SPACE_RUN.test(data)) data = data.replace(/[ \t\n\r\f]+/g, ' ');
        html += MARKUP.test(data) ? escapeText(data) : data;
        text += data;
      } else if (type === ELEMENT) {
        const n = placeholders += 1;
        if (kindOf(node) === 'atomic') {
          shape += 'a';
          html += `<x${n}/>`;
          text += ' ';
        } else {
          shape += 'p';
          html += `<x${n}>`;
          for (let child = node.firstChild; child; child = child.nextSibling) visit(child);
          html += `</x${n}>`;
          shape += ')';
        }
      }
      // Comments and the like stay out of the fragment; restore puts them back.
    };
    let node = first;
    for (let i = 0; i < count; i += 1, node = node.nextSibling) visit(node);
    const trimmed = html.trim();
    const lead = trimmed ? html.indexOf(trimmed[0]) : html.length;
    return {html: trimmed, lead: html.slice(0, lead), trail: html.slice(lead + trimmed.length),
      text: text.replace(/ +/g, ' ').trim(), shape, hash};
  }

  function newUnit(fields) {
    return {from: null, distance: Infinity, state: 'collected', ...fields};
  }

  // A block's unit: the run of count inline nodes from first under parent.
  // Until it is written it holds its texts and where its run starts, not
  // the run's nodes: a large page has hundreds of thousands, and each young
  // collection spends time on every page node the script holds (a pause
  // inside the walk). A write finds them again (gather).
  function runUnit(parent, nodes, lang, lazy) {
    const {html, lead, trail, text, shape, hash} = encodeRun(nodes[0], nodes.length);
    if (!LETTER.test(text)) return null;
    const unit = newUnit({kind: 'block', parent, first: nodes[0], count: nodes.length, lang, html, lead, trail,
      text, shape, hash, nodes: null, lazy});
    if (lazy) unnoted.push(unit);
    else for (const node of nodes) seen.add(node);
    return unit;
  }

  // Puts the nodes of the units not noted yet in seen and unitOfNode.
  function noteUnits() {
    const units = unnoted;
    unnoted = [];
    for (const unit of units) {
      unit.lazy = false;
      if (unit.forgotten || unit.state === 'restored') continue;
      if (unit.nodes) {
        for (const node of unit.current) seen.add(node);
      } else {
        let node = unit.first;
        for (let i = 0; i < unit.count && node; i += 1, node = node.nextSibling) seen.add(node);
      }
      if (unit.state === 'written') for (const node of writtenTextNodes(unit)) unitOfNode.set(node, unit);
    }
  }

  // The unit's run as the page has it now, its nodes and what a write and a
  // restore need of them: each placeholder's element, the placeholder
  // around it, a paired element's children and the text nodes among them
  // (spares: those a write reuses), every text node and its data. False
  // when the run is not where it was or no longer has the shape and the
  // text that were sent.
  function gather(unit) {
    if (unit.first.parentNode !== unit.parent) return false;
    const shape = unit.shape;
    const nodes = [];
    const elements = [null];
    const parents = [0];            // placeholder number -> that of the placeholder around it
    const kids = [null];            // placeholder number -> its element's original child list (null: atomic)
    const spares = [[]];            // placeholder number -> the text nodes among them (0: the run's own)
    const textNodes = [];
    const textData = [];            // each text node's original data
    let at = 0;
    let hash = FNV_START;
    const visit = (node, around) => {
      const type = node.nodeType;
      if (type === TEXT) {
        if (shape.charCodeAt(at) !== 116) return false;  // 't'
        at += 1;
        const data = node.data;
        hash = mix(hash, data);
        textNodes.push(node);
        textData.push(data);
        spares[around].push(node);
        return true;
      }
      if (type !== ELEMENT) return true;
      const letter = shape[at];
      at += 1;
      const n = elements.length;
      elements.push(node);
      parents.push(around);
      if (letter === 'a') {
        kids.push(null);
        spares.push(null);
        return true;
      }
      if (letter !== 'p') return false;
      const children = [];
      kids.push(children);
      spares.push([]);
      for (let child = node.firstChild; child; child = child.nextSibling) {
        children.push(child);
        if (!visit(child, n)) return false;
      }
      if (shape[at] !== ')') return false;
      at += 1;
      return true;
    };
    let node = unit.first;
    for (let i = 0; i < unit.count; i += 1, node = node.nextSibling) {
      if (!node) return false;
      nodes.push(node);
      if (!visit(node, 0)) return false;
    }
    if (at !== shape.length || hash !== unit.hash) return false;
    unit.nodes = unit.current = nodes;
    unit.elements = elements;
    unit.parents = parents;
    unit.kids = kids;
    unit.spares = spares;
    unit.textNodes = textNodes;
    unit.textData = textData;
    unit.first = null;
    return true;
  }

  // Attributes collected, by element: each is sent once.
  const attrMark = Symbol('lumaglot attributes');
  let marked = new Set();
  function attributeUnits(element, lang, out) {
    for (const name of ATTRIBUTES) {
      const value = element.getAttribute(name);
      if (!value || !LETTER.test(value)) continue;
      if (element[attrMark] && element[attrMark].has(name)) continue;
      (element[attrMark] ||= new Set()).add(name);
      marked.add(element);
      out.push(newUnit({kind: 'attribute', element, name, original: value, text: value.trim(),
        html: value.trim(), lang}));
    }
  }
  function unmarkAttribute(element, name) {
    if (element[attrMark]) element[attrMark].delete(name);
  }

  // Walks container's children: runs of inline nodes become units, block
  // children are walked in turn. Far-away blocks are not entered now but
  // handed to defer(element, distance), so the first round reaches the
  // viewport without walking the whole page. Once the task has had its
  // share it gives null, a chance to yield: a long stretch of the page that
  // holds no unit (code, tables of links) would otherwise be walked in one go.
  let walkSteps = 0;
  function* walk(container, lang, context) {
    let run = [];
    const flush = function* () {
      if (run.length === 0) return;
      // Most runs between two blocks are a line break of the source alone.
      if (run.length === 1 && run[0].nodeType === TEXT && !LETTER.test(run[0].data)) {
        run = [];
        return;
      }
      const unit = runUnit(container, run, lang, context.lazy);
      if (unit) {
        unit.frame = context.frame;
        yield unit;
      }
      run = [];
    };
    for (let node = container.firstChild; node; node = node.nextSibling) {
      if ((walkSteps += 1) % 64 === 0 && taskMs() >= sliceMs()) yield null;
      if (seen.has(node)) {
        yield* flush();
        continue;
      }
      const type = node.nodeType;
      if (type === TEXT) {
        run.push(node);
        continue;
      }
      if (type !== ELEMENT) {
        if (run.length) run.push(node);
        continue;
      }
      const tag = node.tagName;
      if (tag === 'BR') {
        yield* flush();  // a line break ends a sentence
        continue;
      }
      // Most elements of a large page carry no attribute at all: asked once.
      const attributed = node.hasAttributes();
      const kind = kindOf(node, attributed);
      const ownLang = (attributed && node.getAttribute('lang')) || lang;
      let attrs = null;
      if (attributed && (kind !== 'skip' || tag === 'TEXTAREA' || tag === 'SELECT')) {
        attributeUnits(node, ownLang, attrs = []);
      }
      if ((kind === 'inline' && !node.shadowRoot && !holdsBlock(node)) || kind === 'atomic') {
        run.push(node);
        if (node.firstElementChild) {
          for (const inner of node.querySelectorAll('[title],[alt],[placeholder],[aria-label]')) {
            attributeUnits(inner, ownLang, attrs ??= []);
          }
        }
        if (attrs) for (const unit of attrs) { unit.frame = context.frame; unit.near = node; yield unit; }
        if (tag === 'IFRAME') context.frames.push(node);
        continue;
      }
      yield* flush();
      if (attrs) for (const unit of attrs) { unit.frame = context.frame; unit.near = node; yield unit; }
      if (kind === 'skip') continue;
      if (tag === 'IFRAME') {
        context.frames.push(node);
        continue;
      }
      if (context.defer && context.defer(node, ownLang)) continue;
      if (node.shadowRoot) {
        context.shadows.push(node.shadowRoot);
        yield* walk(node.shadowRoot, ownLang, context);
      }
      yield* walk(node, ownLang, context);
    }
    yield* flush();
  }

  // ---- where a unit is ---------------------------------------------------

  function frameOffset(frame) {
    if (!frame) return 0;
    const rect = frame.getBoundingClientRect();
    return rect.top;
  }

  function distanceOfRect(rect, offset) {
    if (rect.width === 0 && rect.height === 0) return Infinity;  // not shown now: last
    const top = rect.top + offset;
    const bottom = rect.bottom + offset;
    const height = innerHeight;
    if (bottom >= 0 && top <= height) return 0;
    return bottom < 0 ? -bottom : top - height;
  }

  function unitDistance(unit) {
    const offset = frameOffset(unit.frame);
    if (unit.kind === 'title') return 0;
    if (unit.kind === 'attribute') {
      return distanceOfRect((unit.near || unit.element).getBoundingClientRect(), offset);
    }
    let last = unit.first;
    for (let i = 1; i < unit.count; i += 1) last = last.nextSibling;
    const range = unit.first.ownerDocument.createRange();
    range.setStartBefore(unit.first);
    range.setEndAfter(last);
    let rect = range.getBoundingClientRect();
    if (rect.width === 0 && rect.height === 0 && unit.parent.getBoundingClientRect) {
      rect = unit.parent.getBoundingClientRect();
    }
    return distanceOfRect(rect, offset);
  }

  // A block entirely far from the viewport waits for the second round.
  function deferrer(list, frame) {
    return (element, lang) => {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) {
        if (getComputedStyle(element).display === 'contents') return false;
        list.push({element, lang, distance: Infinity, frame});
        return true;
      }
      const distance = distanceOfRect(rect, frameOffset(frame));
      if (distance <= NEAR_PX) return false;
      list.push({element, lang, distance, frame});
      return true;
    };
  }

  // ---- the answer, read back ----------------------------------------------

  const TOKEN = /<(\/?)x(\d+)(\/?)>|&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos|nbsp);|[^<&]+|[<&]/g;
  function decodeReference(name) {
    switch (name) {
      case 'amp': return '&';
      case 'lt': return '<';
      case 'gt': return '>';
      case 'quot': return '"';
      case 'apos': return '\'';
      case 'nbsp': return '\u00a0';
      default: {
        const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : '\ufffd';
      }
    }
  }

  // The translation as a tree of {element, parts} with text strings, or
  // null when its placeholders are not exactly the unit's: each paired one
  // opened and closed once, well nested, each atomic one once.
  function parseTranslation(unit, translation) {
    const root = {element: null, parts: []};
    const stack = [root];
    const used = new Set();
    TOKEN.lastIndex = 0;
    for (let m = TOKEN.exec(translation); m; m = TOKEN.exec(translation)) {
      const top = stack[stack.length - 1];
      if (m[2] !== undefined) {
        const n = Number(m[2]);
        const element = unit.elements[n];
        // A paired placeholder must stay inside the one it was in (else an
        // element could end up inside itself); an atomic one holds nothing
        // and may come back beside its element, as lumaglot moves a <br>.
        if (!element || (!m[1] && !m[3] && unit.parents[n] !== (top.n || 0))) return null;
        const atomic = unit.kids[n] === null;
        if (m[3]) {
          if (!atomic || m[1] || used.has(n)) return null;
          used.add(n);
          top.parts.push({element, parts: null});
        } else if (!m[1]) {
          if (atomic || used.has(n)) return null;
          used.add(n);
          const node = {element, n, parts: []};
          top.parts.push(node);
          stack.push(node);
        } else {
          if (top.element !== element) return null;
          stack.pop();
        }
      } else {
        top.parts.push(m[4] !== undefined ? decodeReference(m[4]) : m[0]);
      }
    }
    if (stack.length !== 1 || used.size !== unit.elements.length - 1) return null;
    return root;
  }

  // Builds the nodes of one container (placeholder n, 0 the run) from the
  // parsed tree, reusing the container's own text nodes in order, so that a
  // page's reference to one of them still reaches text on screen. An
  // element whose children come out as they were is left alone, and needs
  // no child list to be put back (kids false).
  function buildNodes(tree, n, unit) {
    const spare = unit.spares[n];
    let reused = 0;
    const out = [];
    let text = '';
    const flushText = () => {
      if (!text) return;
      const node = reused < spare.length ? spare[reused++] : document.createTextNode('');
      node.data = text;
      unit.written.push(node);
      out.push(node);
      text = '';
    };
    for (const part of tree.parts) {
      if (typeof part === 'string') {
        text += part;
        continue;
      }
      flushText();
      out.push(part.element);
      if (part.parts) {
        const children = buildNodes(part, part.n, unit);
        if (sameNodes(children, unit.kids[part.n])) unit.kids[part.n] = false;
        else arrange(part.element, children, null, true);
      }
    }
    flushText();
    return out;
  }

  // Puts nodes in this order under parent, just before anchor, and with
  // whole also takes out the children that are not among them. Only the
  // nodes out of place are moved: a node taken out and put back is laid out
  // anew, and most of a translation's nodes stay where they were.
  function arrange(parent, nodes, anchor, whole) {
    if (whole) {
      let same = parent.childNodes.length === nodes.length;
      for (let i = 0; same && i < nodes.length; i += 1) same = parent.childNodes[i] === nodes[i];
      if (same) return;
      const keep = new Set(nodes);
      for (let child = parent.firstChild; child;) {
        const next = child.nextSibling;
        if (!keep.has(child)) child.remove();
        child = next;
      }
    }
    let next = anchor;
    for (let i = nodes.length - 1; i >= 0; i -= 1) {
      const node = nodes[i];
      if (node.parentNode !== parent || node.nextSibling !== next) parent.insertBefore(node, next);
      next = node;
    }
  }

  function writeBlock(unit, translation) {
    if (!gather(unit)) return false;
    const tree = parseTranslation(unit, unit.lead + translation.trim() + unit.trail);
    if (!tree) return null;
    unit.written = [];
    const top = buildNodes(tree, 0, unit);
    if (!sameNodes(top, unit.current)) {
      const anchor = unit.current[unit.current.length - 1].nextSibling;
      // An atomic element may have gone into one of the run's inline
      // elements: only what is still directly in the run is taken out.
      const kept = new Set(top);
      for (const node of unit.current) if (!kept.has(node) && node.parentNode === unit.parent) node.remove();
      arrange(unit.parent, top, anchor, false);
      unit.current = top;
    }
    if (!unit.lazy) {
      for (const node of top) seen.add(node);
      for (const node of unit.written) unitOfNode.set(node, unit);
    }
    // Only what a restore needs is kept: each page node the script holds
    // costs every young collection, and on a large page the units are
    // written while new. An element whose children the translation left
    // as they were has nothing to be put back (buildNodes).
    if (!unit.kids.some(Boolean)) unit.kids = unit.elements = null;
    unit.written = unit.parents = unit.spares = null;
    unit.html = unit.text = unit.shape = '';
    return true;
  }

  function sameNodes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
    return true;
  }

  // The text nodes a block's translation went into: those of its run and
  // of its inline elements, not of the atomic ones.
  function writtenTextNodes(unit) {
    const out = [];
    const visit = (node) => {
      if (node.nodeType === Node.TEXT_NODE) out.push(node);
      else if (node.nodeType === Node.ELEMENT_NODE && kindOf(node) !== 'atomic') {
        for (let child = node.firstChild; child; child = child.nextSibling) visit(child);
      }
    };
    for (const node of unit.current) visit(node);
    return out;
  }

  function restoreBlock(unit) {
    unit.textNodes.forEach((node, i) => { node.data = unit.textData[i]; });
    if (unit.kids) unit.kids.forEach((children, n) => { if (children) arrange(unit.elements[n], children, null, true); });
    const original = new Set(unit.nodes);
    const last = unit.current[unit.current.length - 1];
    let anchor = last && last.parentNode === unit.parent ? last.nextSibling : null;
    while (anchor && original.has(anchor)) anchor = anchor.nextSibling;
    for (const node of unit.current) if (node.parentNode === unit.parent && !original.has(node)) node.remove();
    arrange(unit.parent, unit.nodes, anchor, false);
    for (const node of unit.current) seen.delete(node);
    for (const node of unit.nodes) seen.delete(node);
    unit.current = [...unit.nodes];
  }

  // A text node written on its own (the fallback for a block whose
  // placeholders did not come back whole).
  function writeTextNode(unit, translation) {
    if (unit.node.data !== unit.original) return false;
    unit.node.data = unit.leadSpace + translation.trim() + unit.trailSpace;
    unit.replaced = unit.node.data;
    unitOfNode.set(unit.node, unit);
    return true;
  }

  function write(unit, translation) {
    if (!translation || !translation.trim()) return false;
    let ok;
    switch (unit.kind) {
      case 'block': ok = writeBlock(unit, translation); break;
      case 'text': ok = writeTextNode(unit, translation); break;
      case 'attribute':
        ok = unit.element.getAttribute(unit.name) === unit.original;
        if (ok) {
          unit.replaced = unit.original.replace(unit.original.trim(), translation.trim());
          unit.element.setAttribute(unit.name, unit.replaced);
        }
        break;
      case 'title':
        ok = unit.doc.title === unit.original;
        if (ok) {
          unit.doc.title = translation.trim();
          unit.replaced = unit.doc.title;
        }
        break;
    }
    if (ok) {
      unit.state = 'written';
      done.push(unit);
    }
    return ok;
  }

  function restoreUnit(unit) {
    switch (unit.kind) {
      case 'block': restoreBlock(unit); break;
      case 'text': if (unit.node.data === unit.replaced) unit.node.data = unit.original; break;
      case 'attribute':
        if (unit.element.getAttribute(unit.name) === unit.replaced) unit.element.setAttribute(unit.name, unit.original);
        unmarkAttribute(unit.element, unit.name);
        break;
      case 'title': if (unit.doc.title === unit.replaced) unit.doc.title = unit.original; break;
    }
    unit.state = 'restored';
  }

  // The text nodes of a block, each its own unit.
  function textNodeUnits(unit) {
    return unit.textNodes.filter((node, i) => LETTER.test(node.data) && node.data === unit.textData[i])
      .map((node) => {
        const [, leadSpace, core, trailSpace] = /^(\s*)([\s\S]*?)(\s*)$/.exec(node.data);
        return newUnit({kind: 'text', node, original: node.data, leadSpace, trailSpace, text: core,
          html: core, from: unit.from, distance: unit.distance, frame: unit.frame});
      });
  }

  // ---- languages --------------------------------------------------------

  function sameLanguage(a, b) {
    const [langA, ...restA] = String(a).toLowerCase().split(/[-_]/);
    const [langB, ...restB] = String(b).toLowerCase().split(/[-_]/);
    const script = (rest) => rest.find((tag) => tag.length === 4) || '';
    return langA === langB && (!script(restA) || !script(restB) || script(restA) === script(restB));
  }

  // Firefox's detector runs in a worker that each page's process starts on
  // its first question, whose answer then takes 60-90 ms; the background's
  // is running already and answers in a few. Chromium's works in the call.
  const DETECT_IN_BACKGROUND = /\bFirefox\//.test(navigator.userAgent);
  async function detectLocally(text) {
    try {
      const result = DETECT_IN_BACKGROUND ? await api.runtime.sendMessage({type: 'lumaglot:detect', text})
        : await api.i18n.detectLanguage(text);
      const top = result && result.languages && result.languages[0];
      if (!top || top.language === 'und') return null;
      return {language: top.language, percentage: top.percentage, reliable: result.isReliable};
    } catch (e) {
      return null;  // no detector in this browser
    }
  }

  // The text of the document's first few long paragraphs, read without
  // cutting the page into units, so that the browser's detector (whose
  // first answer takes Firefox 60-80 ms) reads it while the viewport is cut
  // and sent.
  function earlySample(doc, declared) {
    const parts = [];
    let chars = 0;
    for (const tag of ['p', 'li', 'dd', 'td']) {
      const elements = doc.getElementsByTagName(tag);
      for (let i = 0; i < elements.length && i < EARLY_LOOK && chars < EARLY_CHARS; i += 1) {
        // A list item that holds a list may hold a whole table of contents.
        if (tag !== 'p' && elements[i].querySelector('ul, ol, dl, table, div, p')) continue;
        const marked = elements[i].closest('[lang]');
        if (declared && marked && !sameLanguage(marked.getAttribute('lang'), declared)) continue;
        const text = elements[i].textContent.replace(/\s+/g, ' ').trim();
        if (text.length < 40 || !LETTER.test(text)) continue;
        parts.push(text.slice(0, 600));
        chars += Math.min(text.length, 600);
      }
      if (chars >= EARLY_CHARS / 2) break;
    }
    return parts.join('\n');
  }

  // What the page says of its language, and what the browser's detector
  // says of its text. A page that names a language other than the target
  // goes out in it at once, the detector's answer on the early sample
  // (early, on its way) checked beside (verify); otherwise the detector
  // reads the longest blocks on screen (sample), and the page and it must
  // agree, or lumaglot decides on them.
  async function judgeLocally(units, job, early) {
    // Long enough to judge by, short enough not to hold lumaglot up: the
    // sample goes ahead of the screen's own units.
    const sample = [];
    let chars = 0;
    for (const unit of units.filter((u) => u.kind === 'block' && u.html.length <= SAMPLE_MAX_UNIT)
      .sort((a, b) => b.text.length - a.text.length)) {
      if (sample.length === SAMPLE_UNITS || chars + unit.html.length > SAMPLE_MAX_CHARS) break;
      sample.push(unit);
      chars += unit.html.length;
    }
    // The long blocks on screen are judged on their own text while the
    // page's language is found, each asked after the page's question:
    // Firefox's detector answers one question after another.
    const declared = job.declared;
    if (declared && !sameLanguage(declared, job.to)) {
      await judgeOwnTexts(units);
      return {lang: declared, sample, verify: early};
    }
    // A page that names no language was given to the detector as the walk
    // began (its first paragraphs): its verdict stands when sure and not the
    // target; else the blocks on screen are asked about.
    const sampleText = sample.map((u) => u.text).join('\n');
    const askSample = () => (sampleText.length >= 20 ? detectLocally(sampleText) : null);
    const asking = !declared && early ? early.then((first) => (
      first && first.reliable && !sameLanguage(first.language, job.to) ? first : askSample())) : askSample();
    await judgeOwnTexts(units);
    const local = asking && await asking;
    if (declared && (!local || !local.reliable || sameLanguage(local.language, declared))) {
      return {lang: declared, sample: []};
    }
    return {sample, local: local && local.reliable ? local.language : null, declared};
  }

  // The declared language, checked: when the detector is sure of another,
  // lumaglot decides on the sample (its translations are not wanted: the
  // sample has gone out already).
  async function verifyDeclared(judged, job) {
    const local = await judged.verify;
    if (!local || !local.reliable || sameLanguage(local.language, judged.lang)) return {lang: judged.lang};
    const decided = await detectOnServer({sample: judged.sample, declared: judged.lang, local: local.language}, job);
    return {lang: decided.lang, error: decided.error};
  }

  // The language lumaglot detects in the sample (one request, whose
  // translations are the sample's own, from each block's language), the
  // longest text counting most.
  async function detectOnServer(judged, job) {
    const reply = await requestBatch(judged.sample.map((u) => u.html), 'auto', 'html', job);
    if (reply.error) {
      if (judged.declared || judged.local) return {lang: judged.declared || judged.local};
      return {error: reply.error};
    }
    const weight = new Map();
    judged.sample.forEach((u, i) => {
      const code = reply.detected && reply.detected[i];
      if (code) weight.set(code, (weight.get(code) || 0) + u.text.length);
    });
    const [lang] = [...weight].sort((a, b) => b[1] - a[1])[0] || [judged.declared];
    const answered = new Map(judged.sample.map((u, i) => [u, (reply.translations || [])[i]]));
    return {lang, answered};
  }

  // A long block's own language, asked for as the block is collected:
  // Chromium's detector works right in the call, which then counts in the
  // slice of work it belongs to rather than in one long task for all of a
  // slice's blocks.
  function judgeOwnText(unit) {
    if (unit.kind === 'block' && unit.text.length >= LONG_BLOCK && !unit.ownLanguage) {
      unit.ownLanguage = detectLocally(unit.text);
    }
  }

  async function judgeOwnTexts(units) {
    const slicer = new Slicer('continue');
    for (const unit of units) {
      judgeOwnText(unit);
      await slicer.maybeYield();
    }
  }

  // A unit's source: the page's language, unless the page marks the unit as
  // another (its lang) or a long block is confidently in another. A long
  // block goes out in the page's language while the detector judges it (in
  // Firefox each judgement waits for the one before, and holding the block
  // back held the walk and the screen up); its answer is written only once
  // the detector agrees, else it goes again from auto (confirmSources).
  function assignSource(unit, job) {
    if (unit.from) return;
    if (unit.lang && job.declared && !sameLanguage(unit.lang, job.declared)) {
      unit.from = 'auto';
    } else {
      unit.from = job.pageLang;
      if (unit.kind === 'block' && unit.text.length >= LONG_BLOCK) {
        unit.check = unit.ownLanguage || detectLocally(unit.text);
      }
    }
    unit.ownLanguage = null;
  }

  // The units of an answer that the detector finds confidently in another
  // language than the one they went in: they go again, from auto.
  async function confirmSources(units, job) {
    const checked = units.filter((u) => u.check);
    if (checked.length === 0) return [];
    const verdicts = await Promise.all(checked.map((u) => u.check));
    const again = [];
    checked.forEach((unit, i) => {
      const local = verdicts[i];
      unit.check = null;
      if (local && local.reliable && local.percentage >= 90 && !sameLanguage(local.language, unit.from)) {
        unit.from = 'auto';
        again.push(unit);
      }
    });
    return again;
  }

  // ---- talking to the background --------------------------------------------

  async function requestBatch(texts, from, format, job) {
    try {
      const reply = await api.runtime.sendMessage({
        type: 'lumaglot:batch', texts, from, to: job.to, format, frontEnd: job.frontEnd});
      return reply || {error: {code: 'noAnswer', message: t('errorNoAnswer'), detail: ''}};
    } catch (e) {
      return {error: {code: 'noAnswer', message: t('errorNoAnswer'), detail: String(e.message || e)}};
    }
  }

  function report(fields) {
    status = {...fields, seq: ++statusSeq};
    return api.runtime.sendMessage({type: 'lumaglot:status', status}).catch(() => {});
  }

  // ---- one run ----------------------------------------------------------

  // Units waiting to be sent, one queue per source and format, each in the
  // order the units were collected (nearest first within each collection).
  class Queue {
    constructor() { this.lanes = new Map(); this.size = 0; }

    push(unit) {
      const format = unit.kind === 'block' ? 'html' : 'text';
      const key = unit.from + '|' + format;
      let lane = this.lanes.get(key);
      if (!lane) this.lanes.set(key, lane = {from: unit.from, format, items: [], head: 0});
      lane.items.push(unit);
      this.size += 1;
    }

    // The lane whose next unit is nearest gives the batch: a small one while
    // units on screen wait.
    take(viewLimits, laterLimits, onScreenLeft) {
      let best = null;
      for (const lane of this.lanes.values()) {
        if (lane.head < lane.items.length &&
            (!best || lane.items[lane.head].distance < best.items[best.head].distance)) best = lane;
      }
      if (!best) return null;
      const limits = best.items[best.head].distance === 0 || onScreenLeft ? viewLimits : laterLimits;
      const units = [];
      let bytes = 0;
      while (best.head < best.items.length && units.length < limits.units) {
        const unit = best.items[best.head];
        const size = unit.html.length * 2;
        if (units.length > 0 && bytes + size > limits.bytes) break;
        units.push(unit);
        bytes += size;
        best.head += 1;
      }
      if (best.head === best.items.length) {
        best.items = [];
        best.head = 0;
      }
      this.size -= units.length;
      return {units, from: best.from, format: best.format};
    }
  }

  const runs = new Set();  // runs under way: a restore wakes each one so that it ends

  class Run {
    constructor(job) {
      this.job = job;
      this.queue = new Queue();
      this.total = 0;
      this.written = 0;
      this.failed = 0;
      this.errors = [];
      this.collecting = true;
      this.viewportLeft = 0;    // units on screen not yet written
      this.firstViewport = null;
      this.wake = null;
      this.succeeded = false;
      this.fatal = null;
      this.holds = 0;           // units kept out of the queue for a while (the detection's sample)
      this.toWrite = [];        // answers waiting for the writer: {units, translations, next, fallback, resolve}
      this.toWriteUnits = 0;
      this.writer = null;
      this.gathered = null;     // wakes a writer that waits for more answers
      this.verifying = false;   // answers wait for the check of the page's declared language
      this.inFlight = new Set();
      this.idleMs = 0;          // for the benchmark: time with no request out, once one was
      this.idleSince = null;
      this.writeMs = 0;         // time spent writing
      runs.add(this);
    }

    live() { return this.job.generation === generation; }

    add(units) {
      units.sort((a, b) => a.distance - b.distance);
      this.total += units.length;
      for (const unit of units) {
        if (unit.distance === 0 && !unit.counted) {
          unit.counted = true;
          this.viewportLeft += 1;
          this.viewportUnits = (this.viewportUnits || 0) + 1;
        }
        this.queue.push(unit);
      }
      this.poke();
    }

    settle(unit) {
      if (unit.counted && unit.kind !== 'text') {
        unit.counted = false;
        this.viewportLeft -= 1;
        if (this.viewportLeft === 0 && this.firstViewport === null) this.firstViewport = performance.now();
      }
    }

    // Wakes the pump and a writer that waits: each looks again at what it waits for.
    poke() {
      if (this.wake) {
        const wake = this.wake;
        this.wake = null;
        wake();
      }
      if (this.gathered) this.gathered();
    }

    // Sends batches while units wait, IN_FLIGHT at a time, until collection
    // is over and every answer is written. A cancelled run stops at once.
    async pump() {
      const inFlight = this.inFlight;
      while (this.live() && !this.fatal) {
        // While the page is still being collected, a large batch waits to
        // fill up, as long as another one keeps lumaglot busy.
        while (inFlight.size < IN_FLIGHT && this.queue.size > 0 &&
               !(this.collecting && this.viewportLeft === 0 && inFlight.size > 0 &&
                 this.queue.size < LATER_BATCH.units)) {
          // Nothing large goes out before the screen is done: lumaglot
          // spreads a large request over every pipeline, and the screen's
          // small ones would wait behind it.
          const batch = this.queue.take(VIEW_BATCH, LATER_BATCH, this.viewportLeft > 0);
          if (this.idleSince !== null) this.idleMs += performance.now() - this.idleSince;
          this.firstSent ??= performance.now();
          const sent = this.send(batch).finally(() => {
            inFlight.delete(sent);
            if (inFlight.size === 0) this.idleSince = performance.now();
            this.poke();
          });
          inFlight.add(sent);
          this.idleSince = null;
        }
        if (inFlight.size === 0 && this.queue.size === 0 && !this.collecting && this.holds === 0 &&
            !this.writer) break;
        await new Promise((resolve) => { this.wake = resolve; });
      }
      if (this.live()) await Promise.all(inFlight);
      runs.delete(this);
    }

    async send(batch) {
      const reply = await requestBatch(batch.units.map((u) => u.html), batch.from, batch.format, this.job);
      taskBegins();  // the answer came as a message: a task of its own
      this.firstAnswer ??= performance.now();
      this.lastAnswer = performance.now();
      if (!this.live()) return;
      if (reply.error) {
        this.failed += batch.units.length;
        for (const unit of batch.units) this.settle(unit);
        if (!this.succeeded && reply.error.fatal) this.fatal = reply.error;
        else this.errors.push(reply.error);
        this.progress();
        return;
      }
      this.succeeded = true;
      let units = batch.units;
      let translations = reply.translations || [];
      if (units.some((u) => u.check)) {
        const again = new Set(await confirmSources(units, this.job));
        taskBegins();  // the detector's verdicts come as messages too
        if (!this.live()) return;
        if (again.size) {
          translations = translations.filter((_, i) => !again.has(units[i]));
          units = units.filter((u) => !again.has(u));
          this.total -= again.size;
          this.add([...again]);
        }
      }
      // The request's place is free as soon as its answer is in: writing it
      // waits for the writer, not for lumaglot.
      this.writeAll(units, translations);
    }

    // Queues answers for the writer; resolves once they are written (or the
    // run is over).
    writeAll(units, translations) {
      return new Promise((resolve) => {
        this.toWrite.push({units, translations, next: 0, fallback: [], resolve});
        this.toWriteUnits += units.length;
        this.poke();
        if (!this.writer) {
          this.writer = this.drain().finally(() => {
            this.writer = null;
            this.poke();
          });
        }
      });
    }

    // One writer for every answer of the run, a slice at a time: answers
    // that came in meanwhile share a slice. A block whose placeholders did
    // not come back whole goes out again as its text nodes.
    async drain() {
      try {
        let gathering = null;
        while (this.toWrite.length > 0 && this.live()) {
          if (this.verifying || this.viewportLeft === 0 && this.collecting) {
            await new Promise((resolve) => { this.gathered = resolve; });
            this.gathered = null;
            continue;
          }
          if (this.viewportLeft === 0 && this.toWriteUnits < GATHER_UNITS && this.moreToCome()) {
            gathering ??= performance.now();
            const left = GATHER_MS - (performance.now() - gathering);
            if (left > 0) {
              await new Promise((resolve) => {
                this.gathered = resolve;
                setTimeout(() => {
                  taskBegins();  // a timer's task of its own
                  resolve();
                }, left);
              });
              this.gathered = null;
              continue;
            }
          }
          gathering = null;
          // The task that woke the writer may have had its share already.
          if (taskMs() >= sliceMs()) {
            await yieldToPage('user-visible');
            continue;
          }
          const started = performance.now();
          const budget = WRITE_SLICE_MS * sliceScale;
          stopObserving();
          try {
            do {
              const entry = this.toWrite[0];
              const end = Math.min(entry.next + 4, entry.units.length);
              this.toWriteUnits -= end - entry.next;
              for (; entry.next < end; entry.next += 1) this.writeOne(entry, entry.next);
              if (entry.next < entry.units.length) continue;
              this.toWrite.shift();
              if (entry.fallback.length) {
                this.total -= entry.fallback.length;
                this.add(entry.fallback);
              }
              entry.resolve();
            } while (this.toWrite.length > 0 && taskMs() < budget);
          } finally {
            resumeObserving();
          }
          this.writeMs += performance.now() - started;
          this.progress();
          if (this.toWrite.length > 0) await yieldToPage('user-visible');
        }
      } finally {
        // Whatever is left is not written now: the run is over, or a write threw.
        // (Slices write unobserved: any record still queued is the page's.)
        for (const entry of this.toWrite.splice(0)) entry.resolve();
      }
    }

    moreToCome() {
      return this.inFlight.size > 0 || this.queue.size > 0 || this.collecting;
    }

    writeOne(entry, i) {
      const unit = entry.units[i];
      const ok = write(unit, entry.translations[i]);
      if (ok === null) {
        const pieces = textNodeUnits(unit);
        this.total += pieces.length - 1;
        entry.fallback.push(...pieces);
      } else if (ok) {
        this.written += 1;
      } else {
        this.total -= 1;  // the page changed it meanwhile, or nothing came back: left as it is
        forget(unit);
      }
      this.settle(unit);
    }

    progress() {
      if (!this.live() || !this.reports) return;
      const now = performance.now();
      if (this.lastReport && now - this.lastReport < 100) return;
      this.lastReport = now;
      report({state: 'translating', to: this.job.to, from: this.job.pageLang,
        done: this.written + this.failed, total: Math.max(this.total, 1)});
    }
  }

  function forget(unit) {
    unit.forgotten = true;
    if (unit.kind === 'block' && unit.nodes) for (const node of unit.nodes) seen.delete(node);
    else if (unit.kind === 'block') {
      let node = unit.first;
      for (let i = 0; i < unit.count && node; i += 1, node = node.nextSibling) seen.delete(node);
    }
    if (unit.kind === 'attribute') unmarkAttribute(unit.element, unit.name);
  }

  // Collects the units under each root ({container, lang, frame,
  // distance}), a slice at a time. A unit takes its root's distance: by now
  // the page is being written, and measuring each unit would make the
  // browser lay the page out again and again. Frames found on the way are
  // walked after their root, shadow roots with it.
  async function collect(roots, run, lazy = true) {
    // While the screen's answers are awaited, the rest of the page is walked
    // only when nothing else waits, so that they are written as they come.
    const slicer = new Slicer(() => (run.viewportLeft > 0 ? 'background' : 'user-visible'));
    const context = {frames: [], shadows: [], frame: null, defer: null, lazy};
    const place = (units) => {
      for (const unit of units) assignSource(unit, run.job);
      run.add(units);
    };
    const take = async (container, lang, frame, distance) => {
      const units = [];
      context.frame = frame;
      for (const unit of walk(container, lang, context)) {
        if (unit) {
          unit.distance = distance;
          judgeOwnText(unit);
          units.push(unit);
        }
        if (taskMs() >= sliceMs()) {
          place(units.splice(0));
          await slicer.maybeYield();
          if (!run.live()) return;
          context.frame = frame;
        }
      }
      place(units);
      for (const shadow of context.shadows.splice(0)) observe(shadow);
      for (const frameElement of context.frames.splice(0)) {
        const doc = frameDocument(frameElement);
        if (!doc || !doc.body) continue;
        observe(doc.body);
        noteEditing(doc);
        await take(doc.body, doc.documentElement.getAttribute('lang') || lang, frameElement,
          distanceOfRect(frameElement.getBoundingClientRect(), frameOffset(frame)));
      }
    };
    for (const root of roots) {
      if (!run.live()) return;
      noteEditing(root.container.ownerDocument);
      const distance = root.distance ?? (root.container.getBoundingClientRect
        ? distanceOfRect(root.container.getBoundingClientRect(), frameOffset(root.frame)) : 0);
      await take(root.container, root.lang, root.frame, distance);
    }
  }

  function frameDocument(frameElement) {
    try {
      const doc = frameElement.contentDocument;
      return doc && doc.readyState !== 'loading' ? doc : null;
    } catch (e) {
      return null;  // another origin: not ours to read
    }
  }

  // The first units, before the page's language is known: the viewport's
  // blocks and the title, enough to judge the language on.
  async function firstRound(job) {
    const context = {frames: [], shadows: [], frame: null, defer: null, lazy: true};
    const deferred = [];
    context.defer = deferrer(deferred, null);
    const units = [];
    const slicer = new Slicer('continue');
    noteEditing(document);
    for (const unit of walk(document.body, job.declared, context)) {
      if (unit) {
        unit.distance = unitDistance(unit);
        units.push(unit);
      }
      await slicer.maybeYield();
    }
    // Not enough text on screen to judge by: take more from further down.
    deferred.sort((a, b) => a.distance - b.distance);
    context.defer = null;
    let chars = units.reduce((sum, u) => sum + (u.kind === 'block' ? u.text.length : 0), 0);
    while (chars < 600 && deferred.length) {
      const next = deferred.shift();
      for (const unit of walk(next.element, next.lang, context)) {
        if (unit) {
          unit.distance = unitDistance(unit);
          units.push(unit);
          chars += unit.kind === 'block' ? unit.text.length : 0;
        }
        await slicer.maybeYield();
      }
    }
    for (const shadow of context.shadows) observe(shadow);
    return {units, deferred, frames: context.frames};
  }

  function titleUnit(doc) {
    const title = doc.title;
    if (!title || !LETTER.test(title) || seen.has(doc)) return null;
    seen.add(doc);
    return newUnit({kind: 'title', doc, original: title, text: title.trim(), html: title.trim(),
      distance: 0, lang: null});
  }

  async function translatePage(options) {
    if (job) restoreAll();
    generation += 1;
    const started = performance.now();
    removeNotice();
    job = {to: options.to, frontEnd: options.frontEnd, generation, pageLang: null,
      declared: options.from && options.from !== 'auto' ? null : (document.documentElement.getAttribute('lang') || null)};
    const mine = job;  // job itself is cleared by a restore while this run waits
    const run = new Run(mine);
    run.reports = true;
    report({state: 'translating', to: mine.to, done: 0, total: 1});
    watch();
    // A page that names a language other than the target is sent in it at
    // once; the detector reads its first paragraphs meanwhile, to check it.
    // A page that names none has them read too, to find its language while
    // the screen is cut (Firefox's detector takes 60-80 ms to answer first).
    const checkable = (!options.from || options.from === 'auto') &&
      (!mine.declared || !sameLanguage(mine.declared, mine.to));
    const guessing = checkable ? earlySample(document, mine.declared) : '';
    const early = guessing.length >= 20 ? detectLocally(guessing) : null;
    const first = await firstRound(mine);
    const phases = {collectedMs: Math.round(performance.now() - started)};
    if (!run.live()) return {cancelled: true};
    const title = titleUnit(document);
    if (title) first.units.unshift(title);

    // The page's language, once. When the browser's detector is sure of it,
    // the viewport goes out at once while lumaglot's detection runs beside
    // it; should lumaglot find another language, the run starts again.
    let language;
    let detection = null;
    let judged = {sample: []};
    if (options.from && options.from !== 'auto') {
      language = {lang: options.from};
    } else {
      judged = await judgeLocally(first.units, mine, early);
      if (judged.verify) {
        detection = verifyDeclared(judged, mine);
        language = {lang: judged.lang, speculative: true};
      } else if (judged.lang) language = {lang: judged.lang};
      else if (judged.sample.length === 0) language = {lang: judged.local};
      else {
        detection = detectOnServer(judged, mine);
        language = judged.local && !sameLanguage(judged.local, mine.to) ? {lang: judged.local, speculative: true}
          : await detection;
      }
    }
    if (!run.live()) return {cancelled: true};
    phases.languageMs = Math.round(performance.now() - started);
    if (language.error) return finishFailed(run, language.error, first.units);
    mine.pageLang = language.lang;
    mine.declared = mine.declared || language.lang;
    if (!language.lang) {
      return finishFailed(run, {code: 'noLanguage', message: t('errorNoLanguage'), detail: ''}, first.units);
    }
    if (sameLanguage(language.lang, mine.to)) {
      for (const unit of first.units) forget(unit);
      stopWatching();
      const message = t('alreadyInLanguage', languageName(mine.to));
      showNotice(message, '', 'info');
      await report({state: 'already', to: mine.to, from: language.lang, message});
      if (job === mine) job = null;
      return {alreadyInTarget: true, from: language.lang, units: 0, changed: 0, failed: 0,
        ms: Math.round(performance.now() - started), message};
    }

    // The sample's own translations come with the detection.
    const held = new Set(detection && !judged.verify ? judged.sample : []);
    const rest = first.units.filter((u) => !held.has(u));
    for (const unit of rest) assignSource(unit, mine);
    run.total += held.size;
    run.holds += held.size ? 1 : 0;
    run.verifying = Boolean(judged.verify);
    const pumping = run.pump();
    let restartFrom = null;
    const checking = !detection ? null : (async () => {
      const decided = language.speculative ? await detection : language;
      if (!run.live()) return;
      if (!decided.error && decided.lang && !sameLanguage(decided.lang, mine.pageLang)) {
        restartFrom = decided.lang;
        restoreAll(false);
        return;
      }
      run.verifying = false;
      run.poke();
      if (held.size === 0) return;
      for (const unit of held) unit.from = unit.from || mine.pageLang;  // for their fallback pieces
      if (decided.answered) {
        await run.writeAll([...decided.answered.keys()], [...decided.answered.values()]);
      } else {
        run.total -= held.size;
        run.add([...held]);
      }
      run.holds -= 1;
      run.poke();
    })();
    run.add(rest);

    const roots = first.deferred.sort((a, b) => a.distance - b.distance)
      .map((d) => ({container: d.element, lang: d.lang, frame: null, distance: d.distance}));
    const frames = first.frames;
    await collectFrames(frames, run, mine);
    await collect(roots, run);
    run.collecting = false;
    phases.walkedMs = Math.round(performance.now() - started);
    run.poke();
    await pumping;
    if (checking) await checking;
    if (restartFrom) return translatePage({...options, from: restartFrom});
    if (!run.live()) return {cancelled: true};
    const ms = Math.round(performance.now() - started);
    const firstViewportMs = run.firstViewport === null ? ms : Math.round(run.firstViewport - started);
    if (run.fatal) return finishFailed(run, run.fatal, []);
    const result = {units: run.total, changed: run.written, failed: run.failed, ms, firstViewportMs,
      from: mine.pageLang, to: mine.to, phases: {...phases, viewportUnits: run.viewportUnits || 0,
        sentMs: Math.round((run.firstSent ?? started) - started), idleMs: Math.round(run.idleMs),
        firstAnswerMs: Math.round((run.firstAnswer ?? started) - started),
        lastAnswerMs: Math.round((run.lastAnswer ?? started) - started),
        writeMs: Math.round(run.writeMs)}};
    if (run.failed > 0) {
      const error = run.errors[0] || {message: t('errorSomeFailed', run.failed), detail: ''};
      result.error = error.message;
      result.detail = error.detail;
      showNotice(t('errorSomeFailed', run.failed), error.message + (error.detail ? ' — ' + error.detail : ''), 'error');
      await report({state: 'failed', to: mine.to, from: mine.pageLang, message: error.message, detail: error.detail,
        partial: run.written > 0});
    } else {
      await report({state: 'translated', to: mine.to, from: mine.pageLang, done: run.written, total: run.total});
    }
    return result;
  }

  async function collectFrames(frames, run, job) {
    for (const frameElement of frames) {
      const doc = frameDocument(frameElement);
      if (!doc || !doc.body) continue;
      observe(doc.body);
      await collect([{container: doc.body, lang: doc.documentElement.getAttribute('lang') || job.declared,
        frame: frameElement}], run);
    }
  }

  async function finishFailed(run, error, units) {
    for (const unit of units) forget(unit);
    const failed = run.total + units.length;
    restoreAll(false);
    stopWatching();
    showNotice(error.message, error.detail, 'error');
    await report({state: 'failed', to: run.job.to, from: run.job.pageLang, message: error.message,
      detail: error.detail});
    job = null;
    return {error: error.message, detail: error.detail, code: error.code, units: failed, changed: 0, failed};
  }

  function languageName(code) {
    try {
      return new Intl.DisplayNames([t('extensionLocale')], {type: 'language'}).of(code) || code;
    } catch (e) {
      return code;
    }
  }

  // ---- later changes ------------------------------------------------------

  const OBSERVED = {childList: true, characterData: true, subtree: true, attributes: true,
    attributeFilter: ATTRIBUTES};
  function observe(root) {
    if (!observer || observedRoots.has(root)) return;
    observedRoots.add(root);
    observer.observe(root, OBSERVED);
  }

  // The observer is off while a slice writes, so that the extension's own
  // writes make no records (taking a large slice's records afterwards, one
  // made for each text written, was a pause of its own); what the page
  // changed before the slice is looked at first.
  function stopObserving() {
    if (!observer) return;
    const records = observer.takeRecords();
    observer.disconnect();
    if (records.length) onMutations(records);
  }
  function resumeObserving() {
    if (!observer) return;
    for (const root of observedRoots) observer.observe(root, OBSERVED);
  }

  function watch() {
    if (observer) return;
    observer = new MutationObserver(onMutations);
    observedRoots.clear();
    observe(document.body);
    const titleElement = document.querySelector('head > title');
    if (titleElement) observe(titleElement);
    for (const frameElement of document.querySelectorAll('iframe')) {
      frameElement.addEventListener('load', onFrameLoad);
    }
  }

  function onFrameLoad(event) {
    if (!job) return;
    const doc = frameDocument(event.target);
    if (doc && doc.body) queueRoot(doc.body);
  }

  // The extension's own writes are not the page's changes.
  function dropOwnRecords() { if (observer) observer.takeRecords(); }

  function onMutations(records) {
    if (!job || !job.pageLang) return;
    for (const record of records) {
      if (record.type === 'childList') {
        for (const node of record.addedNodes) {
          if (node.nodeName === 'LUMAGLOT-NOTICE' || node.nodeName === 'LUMAGLOT-BUBBLE') continue;
          if (node.nodeName === 'IFRAME') node.addEventListener('load', onFrameLoad);
          queueRoot(record.target);
        }
        if (record.target.nodeName === 'TITLE') seen.delete(document);
      } else if (record.type === 'characterData') {
        if (unnoted.length) noteUnits();
        const unit = unitOfNode.get(record.target);
        if (record.target.parentNode && record.target.parentNode.nodeName === 'TITLE') {
          seen.delete(document);
          queueRoot(document.body);
        } else if (unit && unit.state === 'written') {
          // The page rewrote text the extension had translated: its new text
          // is the original now, and the block is translated again.
          if (unit.kind === 'block') {
            const i = unit.textNodes.indexOf(record.target);
            if (i >= 0) unit.textData[i] = record.target.data;
            else {
              unit.textNodes.push(record.target);
              unit.textData.push(record.target.data);
            }
          }
          else unit.original = record.target.data;
          unit.replaced = record.target.data;
          restoreUnit(unit);
          done.splice(done.indexOf(unit), 1);
          queueRoot(unit.kind === 'block' ? unit.parent : record.target.parentNode);
        } else if (record.target.parentNode) {
          queueRoot(record.target.parentNode);
        }
      } else if (record.type === 'attributes') {
        const element = record.target;
        unmarkAttribute(element, record.attributeName);
        queueRoot(element);
      }
    }
    if (pending.length === 0) return;
    clearTimeout(settleTimer);
    settleTimer = setTimeout(flushPending, SETTLE_MS);
    if (!holdTimer) holdTimer = setTimeout(flushPending, MAX_HOLD_MS);
  }

  // A change is looked at from its block: the sentence it belongs to.
  function queueRoot(node) {
    // A change inside an editable part (the reader typing) is looked at
    // from outside it, where the walk steps over it.
    while (node && node.nodeType === Node.ELEMENT_NODE && node.isContentEditable && node.parentNode) {
      node = node.parentNode;
    }
    while (node && node.nodeType === Node.ELEMENT_NODE && node.parentNode &&
           node !== node.ownerDocument.body && kindOf(node) !== 'block') node = node.parentNode;
    if (node && !pending.includes(node)) pending.push(node);
  }

  // Content added or changed after the run: cut into units like the page
  // (only what no unit holds yet) and translated in one go.
  async function flushPending() {
    taskBegins();
    clearTimeout(settleTimer);
    clearTimeout(holdTimer);
    settleTimer = holdTimer = null;
    const roots = pending.filter((n) => n.isConnected);
    pending = [];
    if (!job || !job.pageLang || roots.length === 0) return;
    noteUnits();
    const run = new Run(job);
    const top = roots.filter((r) => !roots.some((o) => o !== r && o.contains && o.contains(r)));
    const pumping = run.pump();
    const title = titleUnit(document);
    if (title) { title.from = job.pageLang; run.add([title]); }
    await collect(top.map((node) => ({container: node, lang: job.declared,
      frame: node.ownerDocument !== document ? node.ownerDocument.defaultView.frameElement : null})), run, false);
    run.collecting = false;
    run.poke();
    await pumping;
    dropOwnRecords();
    if (run.live() && run.failed > 0 && run.errors[0]) showNotice(run.errors[0].message, run.errors[0].detail, 'error');
  }

  function stopWatching() {
    if (observer) observer.disconnect();
    observer = null;
    observedRoots.clear();
    clearTimeout(settleTimer);
    clearTimeout(holdTimer);
    settleTimer = holdTimer = null;
    pending = [];
  }

  // Puts every unit back, newest first, unless the page has changed it since.
  function restoreAll(reportIt = true) {
    generation += 1;
    for (const run of runs) run.poke();
    stopWatching();
    removeNotice();
    const restored = done.length;
    for (let i = done.length - 1; i >= 0; i -= 1) restoreUnit(done[i]);
    done.length = 0;
    seen = new WeakSet();
    unitOfNode = new WeakMap();
    unnoted = [];
    for (const element of marked) delete element[attrMark];
    marked = new Set();
    job = null;
    if (reportIt) report({state: 'original'});
    return {restored};
  }

  // ---- what the reader sees of the extension --------------------------------

  const NOTICE_TAG = 'lumaglot-notice';
  function showNotice(message, detail, kind) {
    let host = document.querySelector(NOTICE_TAG);
    if (!host) {
      host = document.createElement(NOTICE_TAG);
      const shadow = host.attachShadow({mode: 'open'});
      shadow.innerHTML = `<style>
        :host { all: initial; position: fixed; right: 16px; bottom: 16px; z-index: 2147483647; }
        div { max-width: 30em; padding: 12px 36px 12px 14px; border-left: 4px solid #c5221f;
              background: #fff; color: #202124; box-shadow: 0 2px 10px rgba(0,0,0,.25);
              font: 14px/1.4 system-ui, sans-serif; border-radius: 4px; }
        div.info { border-left-color: #1a73e8; }
        .detail { display: block; margin-top: 6px; color: #5f6368; font-size: 12px; }
        .detail:empty { display: none; }
        button { position: absolute; top: 6px; right: 8px; border: 0; background: none;
                 font-size: 18px; cursor: pointer; color: #5f6368; }
      </style><div role="status"><span class="message"></span><span class="detail"></span>
      <button>×</button></div>`;
      const close = shadow.querySelector('button');
      close.title = close.ariaLabel = t('close');
      close.addEventListener('click', () => host.remove());
      document.documentElement.appendChild(host);
      dropOwnRecords();
    }
    const box = host.shadowRoot.querySelector('div');
    box.className = kind;
    box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    host.shadowRoot.querySelector('.message').textContent = message;
    host.shadowRoot.querySelector('.detail').textContent = detail ? t('details', detail) : '';
  }

  function removeNotice() {
    for (const host of document.querySelectorAll(NOTICE_TAG)) host.remove();
  }

  // The translation of a selection, in a bubble under it.
  function showBubble(text, isError) {
    for (const old of document.querySelectorAll('lumaglot-bubble')) old.remove();
    const selection = getSelection();
    const rect = selection && selection.rangeCount ? selection.getRangeAt(0).getBoundingClientRect() : null;
    const host = document.createElement('lumaglot-bubble');
    const shadow = host.attachShadow({mode: 'open'});
    shadow.innerHTML = `<style>
      :host { all: initial; position: absolute; z-index: 2147483647; }
      div { max-width: 28em; padding: 8px 28px 8px 10px; background: #fff; color: #202124;
            border: 1px solid #dadce0; box-shadow: 0 2px 8px rgba(0,0,0,.2); border-radius: 6px;
            font: 14px/1.4 system-ui, sans-serif; }
      div.error { color: #c5221f; }
      button { position: absolute; top: 2px; right: 4px; border: 0; background: none; cursor: pointer;
               font-size: 16px; color: #5f6368; }
    </style><div><span class="text"></span><button>×</button></div>`;
    shadow.querySelector('.text').textContent = text;
    shadow.querySelector('div').className = isError ? 'error' : '';
    const close = shadow.querySelector('button');
    close.title = close.ariaLabel = t('close');
    close.addEventListener('click', () => host.remove());
    const top = (rect ? rect.bottom : 40) + scrollY + 6;
    const left = Math.max(8, (rect ? rect.left : 40) + scrollX);
    host.style.setProperty('top', top + 'px');
    host.style.setProperty('left', left + 'px');
    document.documentElement.appendChild(host);
    dropOwnRecords();
    return true;
  }

  // A page restored from the back/forward cache: a run cut off on the way
  // is carried on, and the button shows the page's state again.
  addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    if (status.state === 'translating' && job) {
      const options = {to: job.to, frontEnd: job.frontEnd, from: job.pageLang};
      resumeRun(options);
    } else {
      report({...status});
    }
  });

  // Only the units written count as collected: those on their way when the
  // page was frozen are collected again.
  function keepOnlyWritten() {
    noteUnits();
    seen = new WeakSet();
    for (const element of marked) delete element[attrMark];
    marked = new Set();
    for (const unit of done) {
      if (unit.kind === 'block') for (const node of unit.current) seen.add(node);
      else if (unit.kind === 'title') seen.add(unit.doc);
      else if (unit.kind === 'attribute') {
        (unit.element[attrMark] ||= new Set()).add(unit.name);
        marked.add(unit.element);
      }
    }
  }

  async function resumeRun(options) {
    taskBegins();
    // The units already written stay; the walk skips them.
    generation += 1;
    keepOnlyWritten();
    job = {...job, generation};
    const mine = job;
    const run = new Run(mine);
    report({state: 'translating', to: mine.to, from: mine.pageLang, done: done.length, total: done.length + 1});
    watch();
    const pumping = run.pump();
    const title = titleUnit(document);
    if (title) {
      title.from = mine.pageLang;
      run.add([title]);
    }
    await collect([{container: document.body, lang: mine.declared, frame: null}], run);
    run.collecting = false;
    run.poke();
    await pumping;
    if (!run.live()) return;
    await report(run.failed ? {state: 'failed', to: mine.to, from: mine.pageLang,
      message: (run.errors[0] || {}).message, detail: (run.errors[0] || {}).detail}
      : {state: 'translated', to: mine.to, from: mine.pageLang, done: done.length, total: done.length});
  }

  api.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (sender.id !== api.runtime.id) return false;
    switch (message.type) {
      case 'lumaglot:translate':
        taskBegins();
        translatePage(message).then(sendResponse, (e) => sendResponse({error: String(e && e.message || e)}));
        return true;
      case 'lumaglot:restore':
        sendResponse(restoreAll());
        return false;
      case 'lumaglot:state': {
        const state = {...status, declared: document.documentElement.getAttribute('lang') || null,
          translated: job !== null && status.state !== 'translating' || status.state === 'translated'};
        const text = !state.declared && message.guess && document.body ? document.body.innerText.slice(0, 4000) : '';
        if (state.declared || !message.guess || text.trim().length < 20) {
          sendResponse(state);
          return false;
        }
        // No declared language: the browser's own detector reads the page.
        detectLocally(text).then((local) => {
          sendResponse({...state, guessed: local && local.reliable ? local.language : null});
        });
        return true;
      }
      case 'lumaglot:bubble':
        sendResponse(showBubble(message.text, message.isError));
        return false;
      case 'lumaglot:notice':
        showNotice(message.message, message.detail, message.kind || 'error');
        sendResponse(true);
        return false;
      default:
        return false;
    }
  });

  globalThis.lumaglotPage = true;
})();
