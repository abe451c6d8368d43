// The diff page: `render(diffText, outputFormat, call)` draws a unified diff
// with diff2html and reports to the application over its web channel: "posted"
// once the first screen is painted, "finished" once every row is in the page
// (a large diff's rows off screen are laid out as they come near it). Both carry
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

// A large diff is laid out and painted only where it is near the screen
// (`content-visibility: auto`): laying out ten thousand table rows at once
// takes the page seconds. Each file is such a part, and so is each block of
// a long table's rows, cut into tables of their own. Every row is in the
// document from the start, so find-in-page and a screen reader still meet
// all of them. A part off screen keeps the height it will take, measured
// from the first file, so the scroll bar is right before the rest are laid
// out.
const rowsPerBlock = 100;

function rowCount(file) {
  let rows = 0;
  for (const body of file.querySelectorAll("tbody.d2h-diff-tbody"))
    rows = Math.max(rows, body.rows.length);
  return rows;
}

function cutIntoParts(root) {
  const files = Array.from(root.querySelectorAll(".d2h-file-wrapper"), (wrapper) => ({
    wrapper,
    rows: rowCount(wrapper),
  }));
  for (const { wrapper } of files)
    wrapper.classList.add("on-demand");
  const blocks = [];
  for (const table of root.querySelectorAll("table.d2h-diff-table")) {
    const body = table.tBodies[0];
    if (!body || body.rows.length <= rowsPerBlock)
      continue;
    const rows = Array.from(body.rows);
    const parent = table.parentNode;
    for (let i = 0; i < rows.length; i += rowsPerBlock) {
      const block = document.createElement("div");
      block.className = "rows-block";
      const part = table.cloneNode(false);
      const partBody = body.cloneNode(false);
      partBody.append(...rows.slice(i, i + rowsPerBlock));
      part.append(partBody);
      block.append(part);
      parent.insertBefore(block, table);
      blocks.push({ block, rows: Math.min(rowsPerBlock, rows.length - i) });
    }
    table.remove();
  }
  return { files, blocks };
}

// Gives each part off screen the height it will take: rows are one line
// each, and a file adds its header and margins to its rows.
function sizeParts({ files, blocks }) {
  const measured = files.find((f) => f.rows > 0);
  if (!measured)
    return;
  // Until the page has looked at what is on screen, every part is skipped:
  // the first file with rows, and its first table, are laid out for the
  // measure.
  const table = measured.wrapper.querySelector("table.d2h-diff-table");
  const block = table.parentNode.classList.contains("rows-block") ? table.parentNode : null;
  measured.wrapper.style.contentVisibility = "visible";
  if (block)
    block.style.contentVisibility = "visible";
  const rowHeight = table.getBoundingClientRect().height / table.rows.length;
  if (rowHeight > 0) {
    for (const { block, rows } of blocks)
      block.style.containIntrinsicSize = "none " + Math.round(rows * rowHeight) + "px";
    const extra = measured.wrapper.clientHeight - measured.rows * rowHeight;
    for (const { wrapper, rows } of files)
      wrapper.style.containIntrinsicSize = "none " + Math.max(0, Math.round(extra + rows * rowHeight)) + "px";
  }
  measured.wrapper.style.contentVisibility = "";
  if (block)
    block.style.contentVisibility = "";
}

function draw(call) {
  const target = document.getElementById("diff");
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
  // cut into parts; then what Diff2HtmlUI.draw does after setting it (these
  // options draw no file list and highlight nothing).
  const parsed = document.createElement("template");
  parsed.innerHTML = ui.diffHtml;
  const parts = cutIntoParts(parsed.content);
  target.append(parsed.content);
  sizeParts(parts);
  if (ui.config.synchronisedScroll)
    ui.synchronisedScroll();
  if (ui.config.fileListToggle)
    ui.fileListToggle(ui.config.fileListStartVisible);
  if (ui.config.fileContentToggle)
    ui.fileContentToggle();
  if (ui.config.stickyFileHeaders)
    ui.stickyFileHeaders();
  afterPaint(() => tell(() => { bridge.post(call); bridge.finished(call); }));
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
  // Scroll bars and form controls take the page's scheme from its root.
  document.documentElement.style.colorScheme = scheme;
  if (lastText !== null) {
    draw(lastCall);
  }
  return true;
}
