#!/usr/bin/env node
// Lints what the pages run, with eslint.config.mjs: the join of web/app/*.js
// as one classic script (as web/app.js holds it), web/pet.js and
// web/sticky.js. A finding in the join is reported at its source file and
// line under web/app/. Exits 1 on any error.
import { ESLint } from 'eslint';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const eslint = new ESLint({ cwd: root });

// The join as scripts/build-web writes it: its header lines (taken from the
// committed web/app.js, whose freshness the build checks), then every part in
// byte order of its name, each ending in a newline.
function joinedParts() {
  const names = readdirSync(join(root, 'web/app'))
    .filter((n) => n.endsWith('.js'))
    .sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));
  const parts = names.map((name) => {
    const text = readFileSync(join(root, 'web/app', name), 'utf8');
    return { name, text: text.endsWith('\n') ? text : text + '\n' };
  });
  const lineCount = (text) => text.split('\n').length - 1;
  const joined = readFileSync(join(root, 'web/app.js'), 'utf8').split('\n');
  const headerLines = joined.length - 1 - parts.reduce((n, p) => n + lineCount(p.text), 0);
  let text = joined.slice(0, Math.max(0, headerLines)).join('\n') + '\n';
  let line = headerLines + 1;
  const spans = [];
  for (const part of parts) {
    const lines = lineCount(part.text);
    spans.push({ file: 'web/app/' + part.name, first: line, last: line + lines - 1 });
    text += part.text;
    line += lines;
  }
  return { text, spans };
}

function sourceOf(spans, line) {
  const span = spans.find((s) => line >= s.first && line <= s.last);
  return span ? { file: span.file, line: line - span.first + 1 } : { file: 'web/app.js', line };
}

const { text, spans } = joinedParts();
const results = [
  ...(await eslint.lintText(text, { filePath: join(root, 'web/app.js') })).map((r) => ({ r, joined: true })),
  ...(await eslint.lintFiles(['web/pet.js', 'web/sticky.js'])).map((r) => ({ r, joined: false })),
];

let errors = 0;
for (const { r, joined } of results) {
  for (const m of r.messages) {
    const where = joined ? sourceOf(spans, m.line || 0) : { file: relative(root, r.filePath), line: m.line || 0 };
    const kind = m.severity === 2 ? 'error' : 'warning';
    if (m.severity === 2) errors += 1;
    console.log(`${where.file}:${where.line}:${m.column || 0}: ${kind}: ${m.message}${m.ruleId ? ' (' + m.ruleId + ')' : ''}`);
  }
}
if (errors) {
  console.log(`lint: ${errors} error${errors === 1 ? '' : 's'}`);
  process.exit(1);
}
console.log('lint: the page scripts are clean');
