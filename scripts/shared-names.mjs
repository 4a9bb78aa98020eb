#!/usr/bin/env node
// The names the host and the pages share (storage key, origin, event names,
// secret names, the note limit) live in config/mirvo.json "shared" only.
// The pages read them as MIRVO_NAMES: web/app.js from its header (written by
// scripts/build-web), web/pet.js and web/sticky.js from the one line this
// script writes into each of them. The host reads them from a header CMake
// generates.
//
//   node scripts/shared-names.mjs --js       prints the page constant
//   node scripts/shared-names.mjs --write    rewrites the line in pet.js and sticky.js
//   node scripts/shared-names.mjs --check    exits 1 when one of them is stale
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const SCRIPTS = ['web/pet.js', 'web/sticky.js'];
const LINE = /^(\s*)const MIRVO_NAMES = .*;$/m;

function fail(text) {
  process.stderr.write(text + '\n');
  process.exit(1);
}

export function namesConstant(configText) {
  const shared = JSON.parse(configText).shared;
  if (!shared || typeof shared !== 'object') fail('config/mirvo.json has no "shared" names');
  return 'Object.freeze(' + JSON.stringify(shared) + ')';
}

const mode = process.argv[2];
const constant = namesConstant(readFileSync(join(root, 'config/mirvo.json'), 'utf8'));
if (mode === '--js') {
  process.stdout.write(constant + '\n');
} else if (mode === '--write' || mode === '--check') {
  let stale = [];
  for (const file of SCRIPTS) {
    const path = join(root, file);
    const text = readFileSync(path, 'utf8');
    const match = text.match(LINE);
    if (!match) fail(file + ' has no "const MIRVO_NAMES = …;" line');
    const fresh = text.replace(LINE, match[1] + 'const MIRVO_NAMES = ' + constant + ';');
    if (fresh === text) continue;
    if (mode === '--write') writeFileSync(path, fresh);
    else stale.push(file);
  }
  if (stale.length) fail(stale.join(', ') + ' hold stale shared names: run scripts/build-web');
} else {
  fail('usage: shared-names.mjs --js | --write | --check');
}
