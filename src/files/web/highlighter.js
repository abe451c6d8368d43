// Runs highlight.js for the code view. The application passes the text in and
// gets back the scopes as ranges of UTF-16 offsets, so it can colour its own
// text view; no markup travels back.
"use strict";

// The largest prefix that language detection looks at: detection runs every
// grammar, so a whole large file would take seconds.
const detectionSample = 65536;

function kestrowLanguages() {
  return JSON.stringify(hljs.listLanguages());
}

// Returns JSON: {"language": name, "scopes": [names], "ranges": [start, end, scopeIndex, ...]}
// with ranges in pre-order (outer scopes before the scopes inside them), or
// {"error": text}.
function kestrowHighlight(text, language) {
  try {
    let name = language;
    if (!name) {
      const sample = text.length > detectionSample ? text.slice(0, detectionSample) : text;
      name = hljs.highlightAuto(sample).language;
      if (!name)
        return JSON.stringify({ language: null, scopes: [], ranges: [] });
    }
    const result = hljs.highlight(text, { language: name, ignoreIllegals: true });
    const scopes = [];
    const scopeIndex = new Map();
    const ranges = [];
    let offset = 0;
    const walk = (node) => {
      let slot = -1;
      if (node.scope) {
        let index = scopeIndex.get(node.scope);
        if (index === undefined) {
          index = scopes.length;
          scopes.push(node.scope);
          scopeIndex.set(node.scope, index);
        }
        slot = ranges.length;
        ranges.push(offset, offset, index);
      }
      for (const child of node.children) {
        if (typeof child === "string")
          offset += child.length;
        else
          walk(child);
      }
      if (slot >= 0)
        ranges[slot + 1] = offset;
    };
    walk(result._emitter.rootNode);
    return JSON.stringify({ language: name, scopes: scopes, ranges: ranges });
  } catch (e) {
    return JSON.stringify({ error: String(e) });
  }
}
