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

// A large diff's rows are cut into blocks of consecutive rows, each a table of
// its own that the page lays out and paints only while it is near the screen
// (`content-visibility: auto`): laying out ten thousand table rows at once
// takes the page seconds. Every row is in the document from the start, so
// find-in-page and a screen reader still meet all of them. A block off screen
// keeps the height its rows will take, measured from the first block, so the
// scroll bar is right before the rest are laid out.
const rowsPerBlock = 100;

function cutIntoBlocks(root) {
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
  return blocks;
}

// Gives each block off screen the height of its rows, from the height the
// first block took (rows are one line each).
function sizeBlocks(blocks) {
  if (blocks.length === 0)
    return;
  // Until the page has looked at what is on screen, every block is skipped:
  // the first is laid out for the measure.
  const first = blocks[0];
  first.block.style.contentVisibility = "visible";
  const rowHeight = first.block.getBoundingClientRect().height / first.rows;
  first.block.style.contentVisibility = "";
  if (!(rowHeight > 0))
    return;
  for (const { block, rows } of blocks)
    block.style.containIntrinsicSize = "auto " + Math.round(rows * rowHeight) + "px";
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
  // cut into blocks; then what Diff2HtmlUI.draw does after setting it (these
  // options draw no file list and highlight nothing).
  const parsed = document.createElement("template");
  parsed.innerHTML = ui.diffHtml;
  const blocks = cutIntoBlocks(parsed.content);
  target.append(parsed.content);
  sizeBlocks(blocks);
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
  if (lastText !== null) {
    draw(lastCall);
  }
  return true;
}
