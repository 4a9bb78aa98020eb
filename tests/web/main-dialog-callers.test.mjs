// openMiniDialog inserts its bodyHTML as markup, so every caller in web/app/*.js must pass
// fixed program markup: a literal, or pieces that are escaped (escapeHTML / escapeAttr) or
// icons with a literal name. This reads the page sources and checks each call site.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { WEB } from './harness.mjs';

// Index just past the literal or bracket group starting at `i`.
function skipQuoted(src, i) {
  const q = src[i];
  for (let j = i + 1; j < src.length; j += 1) {
    if (src[j] === '\\') { j += 1; continue; }
    if (q === '`' && src[j] === '$' && src[j + 1] === '{') { j = skipGroup(src, j + 1) - 1; continue; }
    if (src[j] === q) return j + 1;
  }
  throw new Error(`unterminated literal at ${i}`);
}

function skipGroup(src, i) {
  const close = { '(': ')', '[': ']', '{': '}' }[src[i]];
  for (let j = i + 1; j < src.length; j += 1) {
    const c = src[j];
    if (c === '"' || c === "'" || c === '`') { j = skipQuoted(src, j) - 1; continue; }
    if (c === '(' || c === '[' || c === '{') { j = skipGroup(src, j) - 1; continue; }
    if (c === close) return j + 1;
  }
  throw new Error(`unbalanced group at ${i}`);
}

// Splits `text` at top-level occurrences of `sep` (outside literals and brackets).
function splitTop(text, sep) {
  const parts = [];
  let start = 0;
  for (let j = 0; j < text.length; j += 1) {
    const c = text[j];
    if (c === '"' || c === "'" || c === '`') { j = skipQuoted(text, j) - 1; continue; }
    if (c === '(' || c === '[' || c === '{') { j = skipGroup(text, j) - 1; continue; }
    if (c === sep) { parts.push(text.slice(start, j)); start = j + 1; }
  }
  parts.push(text.slice(start));
  return parts.map((p) => p.trim());
}

const ESCAPED_CALL = /^(escapeHTML|escapeAttr)\((.*)\)$/s;
const ICON_CALL = /^SVG\(\s*(['"])[a-z0-9-]+\1\s*(,\s*(['"])[^'"`$]*\3\s*)?\)$/;
const PLAIN_LITERAL = /^(['"])(?:\\.|(?!\1).)*\1$/s;

function safePiece(expr) {
  if (PLAIN_LITERAL.test(expr)) return true;
  if (ESCAPED_CALL.test(expr) && skipGroup(expr, expr.indexOf('(')) === expr.length) return true;
  if (ICON_CALL.test(expr)) return true;
  if (expr.startsWith('`') && skipQuoted(expr, 0) === expr.length) {
    for (let j = 1; j < expr.length - 1; j += 1) {
      if (expr[j] === '\\') { j += 1; continue; }
      if (expr[j] === '$' && expr[j + 1] === '{') {
        const end = skipGroup(expr, j + 1);
        if (!safePiece(expr.slice(j + 2, end - 1).trim())) return false;
        j = end - 1;
      }
    }
    return true;
  }
  return false;
}

/** Why the argument of one openMiniDialog call is unsafe, or '' when it is fine. */
function dialogArgumentProblem(arg) {
  const text = arg.trim();
  if (text === '') return '';
  if (!text.startsWith('{') || skipGroup(text, 0) !== text.length) return 'argument is not an object literal';
  for (const entry of splitTop(text.slice(1, -1), ',')) {
    if (entry === '') continue;
    if (entry.startsWith('...')) return 'spread in the argument';
    const m = /^(['"]?)(\w+)\1\s*(:|$)/.exec(entry);
    if (!m) return `unreadable entry ${entry}`;
    if (m[2] !== 'bodyHTML') continue;
    if (!m[3]) return 'bodyHTML passed by name';
    const value = entry.slice(m[0].length).trim();
    const bad = splitTop(value, '+').find((piece) => !safePiece(piece));
    if (bad !== undefined) return `bodyHTML piece not literal or escaped: ${bad}`;
  }
  return '';
}

function callSites() {
  const dir = path.join(WEB, 'app');
  const sites = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.js')).sort()) {
    const src = readFileSync(path.join(dir, file), 'utf8');
    const re = /\bopenMiniDialog\s*\(/g;
    let m;
    while ((m = re.exec(src))) {
      if (/function\s+$/.test(src.slice(Math.max(0, m.index - 20), m.index))) continue;
      const open = m.index + m[0].length - 1;
      const end = skipGroup(src, open);
      const line = src.slice(0, m.index).split('\n').length;
      sites.push({ where: `${file}:${line}`, arg: src.slice(open + 1, end - 1) });
    }
  }
  return sites;
}

test('the checker tells fixed markup from user text', () => {
  const cases = [
    ['', ''],
    ["{ title: S.profile.name, desc: note.text }", ''],
    ["{ bodyHTML: '<p>固定</p>' }", ''],
    ['{ bodyHTML: "<ol><li>一</li></ol>", title: x }', ''],
    ["{ bodyHTML: `<p>${escapeHTML(S.profile.name)}</p><p>${SVG('mic', 'icon')}</p>` }", ''],
    ["{ bodyHTML: '<b>' + escapeAttr(x) + '</b>' + SVG('leaf') }", ''],
    ['{ bodyHTML: note.text }', 'bodyHTML piece not literal or escaped: note.text'],
    ["{ bodyHTML: '<p>' + name + '</p>' }", 'bodyHTML piece not literal or escaped: name'],
    ['{ bodyHTML: `<p>${name}</p>` }', 'bodyHTML piece not literal or escaped: `<p>${name}</p>`'],
    ['{ bodyHTML: `<p>${SVG(icon)}</p>` }', 'bodyHTML piece not literal or escaped: `<p>${SVG(icon)}</p>`'],
    ['{ bodyHTML }', 'bodyHTML passed by name'],
    ['{ ...options }', 'spread in the argument'],
    ['options', 'argument is not an object literal'],
  ];
  for (const [arg, expected] of cases) assert.equal(dialogArgumentProblem(arg), expected, arg);
});

test('every openMiniDialog call in the page passes only fixed or escaped markup', () => {
  const problems = callSites()
    .map((site) => [site.where, dialogArgumentProblem(site.arg)])
    .filter(([, problem]) => problem);
  assert.deepEqual(problems, []);
});
