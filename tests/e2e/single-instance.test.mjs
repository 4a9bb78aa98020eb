// One instance per user: stale sockets, simultaneous launches, bad messages
// and an instance that never answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startDesktop, exitWithin, waitFor, WAIT_LIMIT, PET_TITLE } from './harness.mjs';

const socketOf = (desktop) => path.join(desktop.dirs.run, 'com.mirvo.desk.sock');

// Sends bytes, closes the sending side and returns what came back.
async function send(socketPath, bytes) {
  const client = net.connect(socketPath);
  await once(client, 'connect');
  let reply = '';
  client.setEncoding('latin1').on('data', (d) => { reply += d; });
  client.end(bytes);
  await once(client, 'close');
  return reply;
}

test('a socket left by a killed instance does not stop the next start', async (t) => {
  const desktop = await startDesktop(t);
  const first = desktop.launch();
  await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);
  assert.ok(fs.statSync(socketOf(desktop)).isSocket());

  first.kill('SIGKILL');
  await first.exited;
  await desktop.waitForNoWindow(PET_TITLE);
  assert.ok(fs.existsSync(socketOf(desktop)), 'the killed instance left its socket behind');

  const next = desktop.launch();
  await desktop.waitForWindow(PET_TITLE);
  await waitFor(() => desktop.trayItems().length === 2, { what: 'the new instance\'s tray item' });
  assert.equal(next.exitedWith, null, 'the new launch runs as the instance');

  // A second launch needs no display.
  const forwarded = desktop.launch([], { env: { DISPLAY: undefined } });
  assert.deepEqual(await exitWithin(forwarded, WAIT_LIMIT), { code: 0, signal: null }, forwarded.stderr);
  assert.equal((await desktop.windows()).length, 1);
});

test('three launches at once leave exactly one instance', async (t) => {
  const desktop = await startDesktop(t);
  const launches = [desktop.launch(), desktop.launch(), desktop.launch()];

  // Two of them hand over and end with 0; one keeps running.
  const ended = await waitFor(() => {
    const done = launches.filter((p) => p.exitedWith);
    return done.length >= 2 && done;
  }, { what: 'two launches to end' });
  assert.equal(ended.length, 2, 'exactly two launches ended');
  for (const p of ended) assert.deepEqual(p.exitedWith, { code: 0, signal: null }, p.stderr);

  await desktop.waitForWindow(PET_TITLE);
  await desktop.tray();
  assert.equal((await desktop.windows()).length, 1, 'one pet window');
  assert.equal(desktop.trayItems().length, 1, 'one tray item');
  assert.equal(launches.filter((p) => !p.exitedWith).length, 1);
});

test('malformed messages on the socket are dropped and the instance keeps answering', async (t) => {
  const desktop = await startDesktop(t);
  const instance = desktop.launch();
  await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);

  const frame = (body) => {
    const b = Buffer.from(body);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(b.length);
    return Buffer.concat([head, b]);
  };
  const bad = [
    Buffer.from('not a frame'),
    frame('{"args": "not a list", "cwd": 3}'),
    frame('[1, 2'),
    Buffer.from([0xff, 0xff, 0xff, 0xff, 0x41]), // a length far beyond the limit
    Buffer.alloc(0),
  ];
  for (const bytes of bad) assert.equal(await send(socketOf(desktop), bytes), '', 'no answer');

  // A well-formed launch from a peer that closes its side right after
  // sending is still taken: with the pet hidden, it shows the pet again.
  const tray = await desktop.tray();
  await tray.click('隐藏桌宠');
  await desktop.waitForNoWindow(PET_TITLE);
  const answer = await send(socketOf(desktop), frame(JSON.stringify({ args: ['mirvo'], cwd: '/' })));
  assert.equal(answer, 'A', 'the launch is acknowledged');
  await desktop.waitForWindow(PET_TITLE);

  const second = desktop.launch();
  assert.deepEqual(await exitWithin(second, WAIT_LIMIT), { code: 0, signal: null });
  assert.equal(instance.exitedWith, null, 'the instance survived');
  assert.equal((await desktop.windows()).length, 1);
});

test('a second launch waits at most 10 s for an instance that never answers, then ends with 0', async (t) => {
  const desktop = await startDesktop(t);
  // Something listens on the socket but never acknowledges.
  // The wait is timed from the moment the launch reaches the socket: how long the launch
  // takes to start before that is up to how busy the machine is.
  let reached = null;
  const silent = net.createServer(() => { reached ??= Date.now(); });
  silent.listen(socketOf(desktop));
  await once(silent, 'listening');
  t.after(() => silent.close());

  const launch = desktop.launch();
  const ended = await exitWithin(launch, WAIT_LIMIT);
  assert.deepEqual(ended, { code: 0, signal: null }, launch.stderr);
  assert.ok(reached !== null, 'the launch reached the socket');
  const took = Date.now() - reached;
  assert.ok(took >= 9000 && took < 15000, `ended ${took} ms after it reached the socket`);
  assert.equal((await desktop.windows()).length, 0, 'the launch showed nothing');
  assert.equal(desktop.trayItems().length, 0);
});

test('a launch message from another user is dropped unread', { skip: process.getuid() !== 0 && 'needs root to act as another user' }, async (t) => {
  const desktop = await startDesktop(t);
  desktop.launch();
  const tray = await desktop.tray();
  await desktop.waitForWindow(PET_TITLE);
  await tray.click('隐藏桌宠');
  await desktop.waitForNoWindow(PET_TITLE);

  // Open the way to the socket for everybody, so that only the instance's
  // own check stands between another user and it.
  fs.chmodSync(desktop.tmp, 0o711);
  fs.chmodSync(desktop.dirs.run, 0o711);
  fs.chmodSync(socketOf(desktop), 0o777);
  const client = `
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
body = b'{"args":["mirvo"],"cwd":"/"}'
try:
    s.sendall(struct.pack('>I', len(body)) + body)
    print(repr(s.recv(16)))
except (BrokenPipeError, ConnectionResetError):
    print(repr(b''))`;
  const { stdout } = await promisify(execFile)('setpriv',
    ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', client, socketOf(desktop)]);
  assert.equal(stdout.trim(), "b''", 'closed without an answer');

  // The same message from this user is taken: the pet comes back.
  const body = JSON.stringify({ args: ['mirvo'], cwd: '/' });
  const head = Buffer.alloc(4);
  head.writeUInt32BE(Buffer.byteLength(body));
  assert.equal((await desktop.windows()).length, 0, 'the other user\'s launch showed nothing');
  assert.equal(await send(socketOf(desktop), Buffer.concat([head, Buffer.from(body)])), 'A');
  await desktop.waitForWindow(PET_TITLE);
});
