// The diff page: `render(diffText, outputFormat, call)` draws a unified diff
// with diff2html and reports to the application over its web channel: "posted"
// once the first screen is painted, "finished" once every row is. Both carry
// the call's number, so a report of an earlier diff is never taken for the
// current one. `setScheme("light" | "dark")` follows the application's
// appearance and draws the current diff again in the new colours.
"use strict";

let scheme = "light";
let lastText = null;
let lastFormat = "side-by-side";
let lastCall = 0;
let bridge = null;
let pendingNotices = [];

if (typeof qt !== "undefined" && qt.webChannelTransport) {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.rendered;
    for (const notice of pendingNotices)
      notice();
    pendingNotices = [];
  });
}

function tell(notice) {
  if (bridge)
    notice();
  else
    pendingNotices.push(notice);
}

// Runs `then` once what the page holds now has been laid out and painted:
// an animation frame runs before the frame is drawn, a task queued from it
// after.
function afterPaint(then) {
  requestAnimationFrame(() => setTimeout(then, 0));
}

// Above this many lines the word-level matching and the syntax colours are
// left out: both grow much faster than the diff and would stall the page.
const richDiffLines = 1500;

// Rows of a large diff beyond the first screen wait outside the document and
// join it in a few steps, a frame apart: laying out ten thousand table rows
// takes the page seconds, and nothing would show until all of them were done.
// The page lays a table out whole after each step, so each step doubles the
// rows shown, and all of them cost about twice one layout of the whole. The
// rows are diff2html's own, added in their order, so the finished page is the
// one diff2html draws.
const firstScreenRows = 150;
let feeding = null;

function holdBackRows(root) {
  const groups = [];
  let kept = 0;
  for (const file of root.querySelectorAll(".d2h-file-wrapper")) {
    // Side by side, a file has two tables whose rows pair up; they grow together.
    const bodies = Array.from(file.querySelectorAll("tbody.d2h-diff-tbody"));
    if (bodies.length === 0)
      continue;
    const rowsOf = bodies.map((b) => Array.from(b.rows));
    const count = Math.max(...rowsOf.map((r) => r.length));
    const keep = Math.max(0, Math.min(count, firstScreenRows - kept));
    kept += keep;
    if (keep === count)
      continue;
    // Held rows go back where they were: before what follows the last row.
    const anchors = rowsOf.map((all) => all[all.length - 1].nextSibling);
    const rows = rowsOf.map((all) => {
      const held = all.slice(keep);
      for (const row of held)
        row.remove();
      return held;
    });
    groups.push({ bodies, anchors, rows, next: 0, count: count - keep });
  }
  return { groups, shown: kept };
}

function feed(state) {
  if (feeding !== state)
    return;
  let budget = Math.max(firstScreenRows, state.shown);
  state.shown += budget;
  while (budget > 0 && state.groups.length > 0) {
    const group = state.groups[0];
    const n = Math.min(budget, group.count - group.next);
    group.bodies.forEach((body, i) => {
      const part = document.createDocumentFragment();
      part.append(...group.rows[i].slice(group.next, group.next + n));
      body.insertBefore(part, group.anchors[i]);
    });
    group.next += n;
    budget -= n;
    if (group.next >= group.count)
      state.groups.shift();
  }
  if (state.groups.length > 0) {
    afterPaint(() => feed(state));
    return;
  }
  feeding = null;
  const call = state.call;
  afterPaint(() => tell(() => bridge.finished(call)));
}

function draw(call) {
  const target = document.getElementById("diff");
  feeding = null;
  target.textContent = "";
  if (lastText === null)
    return;
  let lines = 0;
  for (let i = lastText.indexOf("\n"); i >= 0 && lines <= richDiffLines; i = lastText.indexOf("\n", i + 1))
    lines++;
  const rich = lines <= richDiffLines;
  const config = {
    outputFormat: lastFormat,
    drawFileList: false,
    matching: rich ? "lines" : "none",
    highlight: rich,
    colorScheme: scheme,
    fileContentToggle: false,
    synchronisedScroll: true,
  };
  const ui = new Diff2HtmlUI(target, lastText, config);
  if (rich) {
    ui.draw();
    ui.highlightCode();
    afterPaint(() => tell(() => { bridge.post(call); bridge.finished(call); }));
    return;
  }
  // diff2html's markup, parsed without being laid out, enters the document
  // with its first screen of rows; then what Diff2HtmlUI.draw does after
  // setting it (these options draw no file list and highlight nothing).
  const parsed = document.createElement("template");
  parsed.innerHTML = ui.diffHtml;
  const { groups, shown } = holdBackRows(parsed.content);
  target.append(parsed.content);
  if (ui.config.synchronisedScroll)
    ui.synchronisedScroll();
  if (ui.config.fileListToggle)
    ui.fileListToggle(ui.config.fileListStartVisible);
  if (ui.config.fileContentToggle)
    ui.fileContentToggle();
  if (ui.config.stickyFileHeaders)
    ui.stickyFileHeaders();
  afterPaint(() => tell(() => bridge.post(call)));
  if (groups.length === 0) {
    afterPaint(() => tell(() => bridge.finished(call)));
    return;
  }
  const state = { groups, shown, call };
  feeding = state;
  afterPaint(() => feed(state));
}

function render(text, format, call) {
  lastText = String(text);
  lastFormat = format === "line-by-line" ? "line-by-line" : "side-by-side";
  lastCall = Number(call) || 0;
  draw(lastCall);
  return true;
}

function setScheme(name) {
  scheme = name === "dark" ? "dark" : "light";
  document.body.className = scheme;
  if (lastText !== null) {
    draw(lastCall);
  }
  return true;
}

// Rows of the current diff not yet in the document.
function heldBackRows() {
  if (!feeding)
    return 0;
  return feeding.groups.reduce((sum, g) => sum + (g.count - g.next), 0);
}
