// The diff page: `render(diffText, outputFormat)` draws a unified diff with
// diff2html and then reports "rendered" to the application over its web
// channel. `setScheme("light" | "dark")` follows the application's appearance
// and draws the current diff again in the new colours.
"use strict";

let scheme = "light";
let lastText = null;
let lastFormat = "side-by-side";
let bridge = null;
let pendingNotice = false;

if (typeof qt !== "undefined" && qt.webChannelTransport) {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.rendered;
    if (pendingNotice) {
      pendingNotice = false;
      bridge.post();
    }
  });
}

function notifyRendered() {
  if (bridge)
    bridge.post();
  else
    pendingNotice = true;
}

// Above this many lines the word-level matching and the syntax colours are
// left out: both grow much faster than the diff and would stall the page.
const richDiffLines = 1500;

function draw() {
  const target = document.getElementById("diff");
  target.textContent = "";
  if (lastText === null)
    return;
  let lines = 0;
  for (let i = lastText.indexOf("\n"); i >= 0 && lines <= richDiffLines; i = lastText.indexOf("\n", i + 1))
    lines++;
  const rich = lines <= richDiffLines;
  const ui = new Diff2HtmlUI(target, lastText, {
    outputFormat: lastFormat,
    drawFileList: false,
    matching: rich ? "lines" : "none",
    highlight: rich,
    colorScheme: scheme,
    fileContentToggle: false,
    synchronisedScroll: true,
  });
  ui.draw();
  if (rich)
    ui.highlightCode();
}

function render(text, format) {
  lastText = String(text);
  lastFormat = format === "line-by-line" ? "line-by-line" : "side-by-side";
  draw();
  notifyRendered();
  return true;
}

function setScheme(name) {
  scheme = name === "dark" ? "dark" : "light";
  document.body.className = scheme;
  if (lastText !== null) {
    draw();
  }
  return true;
}
